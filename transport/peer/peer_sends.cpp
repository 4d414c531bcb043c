// What the owner drives: the control data channel as the session uses it (the channel, its
// kinds and the gating of its sends are control_channel.h's) with what its readiness means and
// the owner's sends, the host's stream (profile, route, frames), the viewer's profile, and the
// statistics either end reads.

#include <algorithm>
#include <utility>

#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/statistics_summary.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;

}  // namespace

ControlChannel::Hooks WebRTCPeer::controlHooks() {
  ControlChannel::Hooks hooks;
  hooks.post = sessionPoster();
  hooks.fail = [this](std::string_view line) { fail(line); };
  hooks.connected = [this] {
    session_->timeout_task.cancel();
    if (!survives([&] { emitState(session_->link.isRelay() ? status::connected_internet : status::connected_local); })) return;
    if (const auto geometry = session_->pending_geometry; geometry && !survives([&] { sendGeometry(*geometry); })) return;
    sendViewerProfile();
  };
  hooks.profile = [this](const core::StreamProfile& profile) {
    // The viewer may only lower the frame rate: size, codec and bitrate stay the host's.
    core::StreamProfile applied = host_profile_;
    applied.target_fps = std::min(profile.target_fps, host_profile_.target_fps);
    applyProfile(applied);
  };
  hooks.signal = [this](const signalling::SignalPacket& packet) { handleSignal(packet); };
  return hooks;
}

void WebRTCPeer::sendViewerProfile() {
  if (is_host_ || !session_->epoch) return;
  session_->control.deliver({.kind = ControlPacket::kind_profile, .epoch = *session_->epoch, .profile = current_profile_,
                             .features = std::vector<std::string>{signalling::display_control_feature, signalling::cursor_feature}});
}

void WebRTCPeer::sendGeometry(const core::DisplayGeometry& geometry) {
  KV_ASSERT_MAIN_THREAD();
  SessionState& s = *session_;
  if (!is_host_ || !s.epoch) return;
  s.pending_geometry = geometry;
  if (!s.control.isOpen() || !s.control.isConnected()) return;
  s.pending_geometry.reset();
  s.control.sendWhenConnected({.kind = ControlPacket::kind_geometry, .geometry = geometry});
}

// The other sends: the control channel decides whether each goes.
void WebRTCPeer::sendInput(const core::InputEvent& event) {
  KV_ASSERT_MAIN_THREAD();
  session_->control.sendInput(event, session_->reroute.isRerouting());
}

void WebRTCPeer::sendCommand(core::MacCommand command) {
  KV_ASSERT_MAIN_THREAD();
  session_->control.sendCommand(command);
}

void WebRTCPeer::requestDisplay(const core::DisplayRequest& request) {
  KV_ASSERT_MAIN_THREAD();
  session_->control.requestDisplay(request);
}

void WebRTCPeer::sendCursor(const signalling::RemoteCursor& cursor) {
  KV_ASSERT_MAIN_THREAD();
  session_->control.sendCursor(cursor, session_->reroute.isRerouting());
}

void WebRTCPeer::sendDisplayState(const core::HostDisplayState& state) {
  KV_ASSERT_MAIN_THREAD();
  session_->control.sendDisplayState(state);
}

void WebRTCPeer::sendWallpaper(const Bytes& jpeg) {
  KV_ASSERT_MAIN_THREAD();
  session_->control.sendWallpaper(jpeg);
}

void WebRTCPeer::setProfile(const core::StreamProfile& profile) {
  KV_ASSERT_MAIN_THREAD();
  if (!profile.isSupported()) return;
  if (is_host_) host_profile_ = profile;
  applyProfile(profile);
}

void WebRTCPeer::applyProfile(const core::StreamProfile& profile) {
  current_profile_ = profile;
  if (!session_->media) return;
  if (is_host_) {
    session_->stream.apply(profile);
  } else if (session_->isAccepted() && session_->control.isConnected()) {
    sendViewerProfile();
  }
}

void WebRTCPeer::setRoute(signalling::NetworkRoute route) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ && session_->stream.setRouteIsLocal(route == signalling::NetworkRoute::local)) {
    applyProfile(current_profile_);
  }
}

void WebRTCPeer::pushFrame(const platform::PixelBufferRef& buffer, std::int64_t timestamp_ns) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ && session_->epoch) session_->stream.push(buffer, timestamp_ns);
}

void WebRTCPeer::readStatistics(std::function<void(StatisticsSummary)> completion) {
  KV_ASSERT_MAIN_THREAD();
  const std::shared_ptr<MediaSession> media = session_->media;
  if (!media) {
    if (completion) completion({});
    return;
  }
  // The summary is built where the report arrives; only the hand-over touches the peer.
  media->readStatistics([hand_over = whileMediaCurrent(media, [completion = std::move(completion)](
                                                                  const StatisticsSummary& summary) {
                           if (completion) completion(summary);
                         })](StatisticsReport report) { hand_over(summarizeStatistics(report)); });
}

}  // namespace kv::peer
