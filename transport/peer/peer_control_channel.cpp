// The control data channel as the session uses it (the channel itself is control_channel.h's):
// what its readiness means, what each received kind does, and the sends.

#include <algorithm>
#include <utility>

#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;
using signalling::hasFeature;
using signalling::SignalPacket;
using signalling::TransportError;
using Receiver = ControlChannel::Receiver;

// A route that hands the packet's `field`, which must be there and valid, to `handler`.
template <typename T>
std::function<void(const ControlPacket&)> validThen(std::optional<T> ControlPacket::*field,
                                                    const std::function<void(const T&)>& handler) {
  return [field, &handler](const ControlPacket& packet) {
    // A packet without the field, or whose field fails isValid, throws malformed; a valid field
    // with no handler set is read and dropped.
    if (!(packet.*field) || !(packet.*field)->isValid()) throw TransportError::malformed();
    // The handler is copied before the call, so the copy keeps running even if the handler is
    // replaced while it runs.
    if (const auto handle = handler) handle(*(packet.*field));
  };
}

}  // namespace

ControlChannel::Hooks WebRTCPeer::controlHooks() {
  ControlChannel::Hooks hooks;
  // The channel's deferred work is wrapped for the session poster, which hands each job the peer;
  // the job itself ignores it.
  hooks.post = [post = sessionPoster()](std::function<void()> work) {
    post([work = std::move(work)](WebRTCPeer&) { work(); });
  };
  hooks.fail = [this](std::string_view line) { fail(line); };
  hooks.display_control = [this] { return session_->viewer_supports_display_control; };
  // On connect the connection timeout is cancelled and the status goes out. Then comes any
  // geometry that sendGeometry held back, then the viewer's profile. Each step that may end the
  // session runs inside survives, and a false result stops the steps after it.
  hooks.connected = [this] {
    session_->timeout_task.cancel();
    if (!survives([&] { emitState(session_->is_relay_signaling ? status::connected_internet : status::connected_local); })) return;
    if (const auto geometry = session_->pending_geometry; geometry && !survives([&] { sendGeometry(*geometry); })) return;
    sendViewerProfile();
  };
  return hooks;
}

void WebRTCPeer::sendViewerProfile() {
  // Only a viewer with an epoch sends. It offers its current profile and names both features it
  // understands, and the host's profile route reads these to enable cursors and display state.
  if (is_host_ || !session_->epoch) return;
  session_->control.deliver({.kind = ControlPacket::kind_profile, .epoch = *session_->epoch, .profile = current_profile_,
                             .features = std::vector<std::string>{signalling::display_control_feature, signalling::cursor_feature}});
}

std::vector<ControlChannel::Route> WebRTCPeer::controlRoutes() {
  return {
      {ControlPacket::kind_ready, Receiver::either, false,
       [this](const ControlPacket& packet) { session_->control.receiveReady(packet); }},
      {ControlPacket::kind_input, Receiver::either, false,
       [this](const ControlPacket& packet) {
         // Input reaching a viewer, or of another epoch, is dropped rather than refused.
         SessionState& now = *session_;
         // Taken only on the host, only for the session's current epoch.
         if (!is_host_ || !packet.input || packet.input->session_epoch != *now.epoch) return;
         // Sequences must rise strictly: with 7 last taken, a packet numbered 7 or 5 is dropped,
         // and 8 is passed on and recorded.
         if (now.last_input_sequence && *now.last_input_sequence >= packet.input->sequence) return;  // stale or repeated
         now.last_input_sequence = packet.input->sequence;
         if (const auto handler = on_input) handler(*packet.input);
       }},
      {ControlPacket::kind_geometry, Receiver::viewer, false, validThen(&ControlPacket::geometry, on_geometry)},
      {ControlPacket::kind_profile, Receiver::host, false,
       [this](const ControlPacket& packet) {
         if (!packet.profile || !packet.profile->isSupported()) throw TransportError::malformed();
         // The viewer may only lower the frame rate: size, codec and bitrate stay the host's.
         core::StreamProfile applied = host_profile_;
         // For example, with the host at 60 fps a request for 30 applies 30, and a request for 120
         // applies 60.
         applied.target_fps = std::min(packet.profile->target_fps, host_profile_.target_fps);
         applyProfile(applied);
         SessionState& now = *session_;
         // Feature flags only ever turn on; the display-control handler fires once, on the first
         // profile that brings the feature.
         if (hasFeature(packet.features, signalling::cursor_feature)) now.viewer_supports_cursor = true;
         if (hasFeature(packet.features, signalling::display_control_feature) && !now.viewer_supports_display_control) {
           now.viewer_supports_display_control = true;
           if (const auto handler = on_viewer_display_control) handler();
         }
       }},
      {ControlPacket::kind_display, Receiver::viewer, false,
       [this](const ControlPacket& packet) {
         if (!packet.display || !packet.display->isValid()) throw TransportError::malformed();
         // A valid display state is what marks the host as supporting display control; sendCommand
         // and requestDisplay send only after it.
         session_->host_supports_display_control = true;
         if (const auto handler = on_display_state) handler(*packet.display);
       }},
      {ControlPacket::kind_wallpaper, Receiver::viewer, false,
       [this](const ControlPacket& packet) {
         // An empty wallpaper or one above wallpaper_max_bytes is refused; sendWallpaper skips the
         // same cases before sending.
         if (!packet.wallpaper || packet.wallpaper->empty() || packet.wallpaper->size() > wallpaper_max_bytes) {
           throw TransportError::malformed();
         }
         if (const auto handler = on_wallpaper) handler(*packet.wallpaper);
       }},
      {ControlPacket::kind_command, Receiver::host, true,
       [this](const ControlPacket& packet) {
         // A command this host does not know is skipped: newer viewers may know more of them.
         const auto command = packet.command ? core::caseNamed<core::MacCommand>(*packet.command) : std::nullopt;
         if (!command) return;
         if (const auto handler = on_command) handler(*command);
       }},
      {ControlPacket::kind_display_request, Receiver::host, true,
       validThen(&ControlPacket::display_request, on_display_request)},
      {ControlPacket::kind_cursor, Receiver::viewer, false, validThen(&ControlPacket::cursor, on_cursor)},
      {ControlPacket::kind_signal, Receiver::either, false,
       [this](const ControlPacket& packet) {
         // Only what a re-route needs travels here.
         const std::string kind = packet.signal ? packet.signal->kind : std::string();
         const bool carried = kind == SignalPacket::kind_restart || kind == SignalPacket::kind_offer ||
                              kind == SignalPacket::kind_answer || kind == SignalPacket::kind_ice;
         // Refused unless peerSupportsReroute is true and the kind is one of the four a re-route
         // uses.
         if (!session_->control.peerSupportsReroute() || !carried) throw TransportError::malformed();
         handleSignal(*packet.signal);
       }},
  };
}

// --- Sends ----------------------------------------------------------------------------------

void WebRTCPeer::sendInput(const core::InputEvent& event) {
  KV_ASSERT_MAIN_THREAD();
  const SessionState& s = *session_;
  // Input is dropped while re-routing and whenever its epoch differs from the session's, so events
  // from an earlier epoch never go out.
  if (is_host_ || s.reroute.isRerouting() || !s.epoch || event.session_epoch != *s.epoch) return;
  session_->control.sendWhenConnected({.kind = ControlPacket::kind_input, .input = event});
}

void WebRTCPeer::sendCommand(core::MacCommand command) {
  KV_ASSERT_MAIN_THREAD();
  // Commands wait until the host has sent a display state.
  if (is_host_ || !session_->host_supports_display_control) return;
  session_->control.sendWhenConnected({.kind = ControlPacket::kind_command, .command = std::string(core::caseName(command))});
}

void WebRTCPeer::requestDisplay(const core::DisplayRequest& request) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ || !session_->host_supports_display_control || !request.isValid()) return;
  session_->control.sendWhenConnected({.kind = ControlPacket::kind_display_request, .display_request = request});
}

void WebRTCPeer::sendCursor(const signalling::RemoteCursor& cursor) {
  KV_ASSERT_MAIN_THREAD();
  // An image that encodes past the message limit would end the session as congested; the
  // cursor goes without it instead.
  if (!is_host_ || !session_->viewer_supports_cursor || session_->reroute.isRerouting() || !cursor.isValid()) return;
  session_->control.sendWhenConnected({.kind = ControlPacket::kind_cursor, .cursor = cursor}, /*fit=*/true);
}

void WebRTCPeer::sendGeometry(const core::DisplayGeometry& geometry) {
  KV_ASSERT_MAIN_THREAD();
  SessionState& s = *session_;
  if (!is_host_ || !s.epoch || !s.is_accepted) return;
  // The geometry is kept first and cleared only once the channel is open and connected. Otherwise
  // it waits for the connected hook, and a newer call replaces it.
  s.pending_geometry = geometry;
  if (!s.control.isOpen() || !s.control.isConnected()) return;
  s.pending_geometry.reset();
  s.control.sendWhenConnected({.kind = ControlPacket::kind_geometry, .geometry = geometry});
}

void WebRTCPeer::sendDisplayState(const core::HostDisplayState& state) {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !session_->viewer_supports_display_control || !state.isValid()) return;
  session_->control.sendWhenConnected({.kind = ControlPacket::kind_display, .display = state});
}

void WebRTCPeer::sendWallpaper(const Bytes& jpeg) {
  KV_ASSERT_MAIN_THREAD();
  // A wallpaper too large once encoded is skipped; the session goes on.
  if (!is_host_ || !session_->viewer_supports_display_control || jpeg.empty() || jpeg.size() > wallpaper_max_bytes) return;
  session_->control.sendWhenConnected({.kind = ControlPacket::kind_wallpaper, .wallpaper = jpeg}, /*fit=*/true);
}

}  // namespace kv::peer
