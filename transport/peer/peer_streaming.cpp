// The host's stream as the owner drives it (profile, route, frames), the viewer's profile, and
// the statistics either end reads.

#include <utility>

#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/statistics_summary.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {

// An unsupported profile is dropped before anything is stored, so both the host's kept profile and
// the current one keep their earlier values.
void WebRTCPeer::setProfile(const core::StreamProfile& profile) {
  KV_ASSERT_MAIN_THREAD();
  if (!profile.isSupported()) return;
  // Only the host keeps a copy of what the owner asked for; setRoute later reapplies
  // current_profile_, not this copy.
  if (is_host_) host_profile_ = profile;
  applyProfile(profile);
}

void WebRTCPeer::applyProfile(const core::StreamProfile& profile) {
  current_profile_ = profile;
  // With no media session only current_profile_ changes and nothing is applied or sent.
  if (!session_->media) return;
  if (is_host_) {
    session_->stream.apply(profile);
  } else if (session_->isAccepted() && session_->control.isConnected()) {
    sendViewerProfile();
  }
}

void WebRTCPeer::setRoute(signalling::NetworkRoute route) {
  KV_ASSERT_MAIN_THREAD();
  // Only the host reacts, and the profile is applied again only when setRouteIsLocal returns true.
  if (is_host_ && session_->stream.setRouteIsLocal(route == signalling::NetworkRoute::local)) {
    applyProfile(current_profile_);
  }
}

void WebRTCPeer::pushFrame(const platform::PixelBufferRef& buffer, std::int64_t timestamp_ns) {
  KV_ASSERT_MAIN_THREAD();
  // Frames reach the stream only on the host and only after approval; before that they are dropped
  // without notice.
  if (is_host_ && session_->epoch) session_->stream.push(buffer, timestamp_ns);
}

void WebRTCPeer::readStatistics(std::function<void(StatisticsSummary)> completion) {
  KV_ASSERT_MAIN_THREAD();
  const std::shared_ptr<MediaSession> media = session_->media;
  if (!media) {
    // Without media the completion still runs once, with an empty summary.
    if (completion) completion({});
    return;
  }
  media->readStatistics([this, post = sessionPoster(), session = std::weak_ptr(media),
                         completion = std::move(completion)](StatisticsReport report) {
    // Built where the report arrives; only the hand-over touches the peer.
    StatisticsSummary summary = summarizeStatistics(report);
    post([this, session, completion, summary = std::move(summary)] {
      const auto reporting = session.lock();
      // The weak pointer keeps no media session alive; a result for a media session that is gone
      // or no longer the current one is dropped and the completion is not called.
      if (!reporting || session_->media != reporting) return;
      if (completion) completion(summary);
    });
  });
}

}  // namespace kv::peer
