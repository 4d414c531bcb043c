// What the media session reports by itself, on the main loop: ICE connection states, local
// candidates, and on the viewer the host's data channel and video track.

#include <utility>

#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {

MediaSessionObserver WebRTCPeer::mediaObserver(const std::shared_ptr<MediaSession>& session) {
  const std::weak_ptr<MediaSession> weak_session = session;
  // Reports of a closed or replaced session are ignored.
  const auto current = [weak_session](const WebRTCPeer& self) {
    const auto reporting = weak_session.lock();
    // True only while the reporting session is still peer_connection_.
    return reporting && self.peer_connection_ == reporting;
  };
  MediaSessionObserver observer;
  observer.on_ice_connection_state = [post = sessionPoster(), current](IceConnectionState state) {
    post([current, state](WebRTCPeer& self) {
      if (current(self)) self.handleIceConnectionState(state);
    });
  };
  observer.on_ice_candidate = [post = sessionPoster(), current](IceCandidate candidate) {
    post([current, candidate = std::move(candidate)](WebRTCPeer& self) {
      if (current(self)) self.signalLocalCandidate(candidate);
    });
  };
  observer.on_data_channel = [weak = weak_from_this(), generation = generation_, &loop = loop(),
                              current](std::shared_ptr<MediaDataChannel> channel) {
    loop.post([weak, generation, current, channel = std::move(channel)] {
      const auto self = weak.lock();
      // A channel nobody adopts is closed rather than left open and unread.
      if (!self || self->generation_ != generation || !current(*self)) {
        channel->close();
        return;
      }
      self->adoptControlChannel(channel);
    });
  };
  observer.on_remote_video_track = [post = sessionPoster(), current](std::shared_ptr<VideoTrack> track) {
    post([current, track = std::move(track)](WebRTCPeer& self) {
      if (current(self)) self.attachRemoteVideoTrack(track);
    });
  };
  return observer;
}

void WebRTCPeer::handleIceConnectionState(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::connected:
    case IceConnectionState::completed:
      if (is_rerouting_) {
        const Uuid generation = generation_;
        // finishReroute may end or replace the session; the status goes out only if the generation
        // is unchanged.
        finishReroute();
        if (generation_ == generation) emitState(status::switched_network);
      } else {
        emitState(is_relay_signaling_ ? status::media_connected_internet : status::media_connected_local);
      }
      break;
    case IceConnectionState::failed:
    case IceConnectionState::disconnected:
      // A connected session tries a re-route. One that never connected is torn down, with the
      // message worked out first.
      if (is_connected_) {
        beginReroute();
      } else {
        // The advice is decided before the teardown, while the reports still hold.
        const std::string message = directFailureText(status::media_closed);
        disconnect();
        emitState(message);
      }
      break;
    case IceConnectionState::closed:
      disconnect();
      emitState(status::media_closed);
      break;
    case IceConnectionState::fresh:
    case IceConnectionState::checking:
      break;
  }
}

void WebRTCPeer::adoptControlChannel(const std::shared_ptr<MediaDataChannel>& channel) {
  // Only a viewer takes a channel, and only the first one with the control label that is ordered;
  // any other is closed.
  if (is_host_ || control_channel_ || channel->label() != control_channel_label || !channel->isOrdered()) {
    channel->close();
    return;
  }
  control_channel_ = channel;
  bindControlMailbox(channel);
  // It may have opened before it reached us.
  handleControlChannelState(channel);
}

void WebRTCPeer::attachRemoteVideoTrack(const std::shared_ptr<VideoTrack>& track) {
  // A repeat report of the current track changes nothing.
  if (is_host_ || !track || track == video_track_) return;
  if (frame_relay_) {
    // The old relay is unhooked from the old track and stopped before the new one is made, so
    // frames are never delivered twice.
    if (video_track_) video_track_->removeRenderer(frame_relay_);
    frame_relay_->stop();
  }
  video_track_ = track;
  frame_relay_ = FrameRelay::create(loop(), [weak = weak_from_this(), generation = generation_](const DecodedFrame& frame) {
    const auto self = weak.lock();
    // Decoded frames are handed to on_frame only while the peer lives and the generation is the
    // one the relay was made for.
    if (!self || self->generation_ != generation) return;
    if (const auto handler = self->on_frame) handler(frame);
  });
  track->addRenderer(frame_relay_);
}

}  // namespace kv::peer
