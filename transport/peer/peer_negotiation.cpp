// The media session of an approved viewer: its creation, what its negotiation
// (media_negotiation.h) means for the session, and what the media session reports by itself
// (ICE connection states, on the viewer the host's data channel and video track).

#include <utility>

#include "platform/log.h"
#include "platform/off_loop.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;

}  // namespace

void WebRTCPeer::createPeerConnection(std::function<void()> then) {
  SessionState& s = *session_;
  if (!s.epoch) throw TransportError::authentication();
  if (!services_.media) throw TransportError::unavailable();
  s.is_making_media = true;
  platform::runOffLoop(
      services_.media_queue, loop(),
      [media = services_.media, configuration = MediaConfiguration{is_host_, s.ice_servers, forces_turn_relay}] {
        return media->createSession(configuration);
      },
      [weak = weak_from_this(), generation = generation_.current(),
       then = std::move(then)](const std::shared_ptr<MediaSession>& session) {
        const auto self = weak.lock();
        if (self && self->generation_.isCurrent(generation)) return self->adoptMediaSession(session, then);
        // Made for a session that ended meanwhile.
        if (session) session->close();
      });
}

// What follows the media session's making came with an approval over the signalling link, and
// fails as a refused message of that link would.
void WebRTCPeer::adoptMediaSession(const std::shared_ptr<MediaSession>& session, const std::function<void()>& then) {
  const auto generation = generation_.current();
  const auto handled = [this](const std::function<void()>& step) {
    if (!platform::succeedsOrLogs("peer", "signalling message refused", step)) {
      fail(status::signaling_authentication_failed);
    }
  };
  handled([&] {
    SessionState& s = *session_;
    s.is_making_media = false;
    if (!session) throw TransportError::unavailable();
    s.media = session;
    s.negotiation.attach(session, s.epoch);
    session->setObserver(mediaObserver(session));

    if (is_host_) {
      s.video_track = session->addScreenTrack();
      s.stream.attach(session);
      auto channel = session->createDataChannel(control_channel_label);
      // The teardown releases what is already stored.
      if (!channel) throw TransportError::unavailable();
      s.control.bind(channel, *s.epoch);
    }
    applyProfile(current_profile_);
    then();
  });
  while (generation_.isCurrent(generation) && !session_->held_signals.empty()) {
    const signalling::SignalPacket packet = session_->held_signals.front();
    session_->held_signals.erase(session_->held_signals.begin());
    handled([&] { handleSignal(packet); });
  }
}

MediaNegotiation::Hooks WebRTCPeer::negotiationHooks() {
  MediaNegotiation::Hooks hooks;
  hooks.post = sessionPoster();
  hooks.send = [this](const SignalPacket& packet) { sendSignal(packet); };
  hooks.fail = [this](std::string_view line) { fail(line); };
  hooks.local_sent = [this](SessionDescriptionType type) {
    if (type == SessionDescriptionType::answer) finishRerouteIfThrough();
    notifyAuthenticatedOnce();
  };
  hooks.remote_set = [this] {
    if (is_host_) finishRerouteIfThrough();
    if (!survives([this] { notifyAuthenticatedOnce(); })) return;
    applyProfile(current_profile_);
    // The answer is in place: the video goes out from now on.
    if (is_host_) session_->stream.startSending();
  };
  return hooks;
}

// A switch ends once the new descriptions are in place and ICE is already through.
void WebRTCPeer::finishRerouteIfThrough() {
  if (session_->reroute.isRerouting() && session_->negotiation.iceIsConnected()) finishReroute();
}

MediaSessionObserver WebRTCPeer::mediaObserver(const std::shared_ptr<MediaSession>& session) {
  MediaSessionObserver observer;
  observer.on_ice_connection_state =
      whileMediaCurrent(session, [this](IceConnectionState state) { handleIceConnectionState(state); });
  observer.on_ice_candidate = whileMediaCurrent(session, [this](const IceCandidate& candidate) {
    if (session_->isAccepted()) session_->negotiation.sendCandidate(candidate, session_->control.isConnected());
  });
  observer.on_data_channel = [weak = weak_from_this(), generation = generation_.current(), &loop = loop(),
                              media = std::weak_ptr(session)](std::shared_ptr<MediaDataChannel> channel) {
    loop.post([weak, generation, media, channel = std::move(channel)] {
      const auto self = weak.lock();
      const auto reporting = media.lock();
      // A channel nobody adopts is closed rather than left open and unread.
      if (!self || !self->generation_.isCurrent(generation) || !reporting || self->session_->media != reporting ||
          self->is_host_) {
        return channel->close();
      }
      self->session_->control.adopt(channel, *self->session_->epoch);
    });
  };
  observer.on_remote_video_track =
      whileMediaCurrent(session, [this](const std::shared_ptr<VideoTrack>& track) { attachRemoteVideoTrack(track); });
  observer.on_picture_lost = [lost = whileMediaCurrent(session, [this](bool) {
                                if (is_host_ && on_picture_lost) on_picture_lost();
                              })] { lost(true); };
  return observer;
}

void WebRTCPeer::handleIceConnectionState(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::connected:
    case IceConnectionState::completed:
      if (session_->reroute.isRerouting()) {
        if (survives([this] { finishReroute(); })) emitState(status::switched_network);
      } else {
        emitState(session_->link.isRelay() ? status::media_connected_internet : status::media_connected_local);
      }
      break;
    case IceConnectionState::failed:
    case IceConnectionState::disconnected:
      if (session_->control.isConnected() && session_->far_end_left.isPending()) {
        // The same rule on every route: the other end closed its signalling and then its media
        // went silent: it is gone.
        fail(session_->link.isRelay() ? status::relay_connection_closed : status::local_connection_closed);
      } else if (session_->control.isConnected()) {
        beginReroute();
      } else {
        // The advice is decided before the teardown, while the reports still hold.
        fail(directFailureText(status::media_closed));
      }
      break;
    case IceConnectionState::closed:
      fail(status::media_closed);
      break;
    case IceConnectionState::fresh:
    case IceConnectionState::checking:
      break;
  }
}

void WebRTCPeer::attachRemoteVideoTrack(const std::shared_ptr<VideoTrack>& track) {
  SessionState& s = *session_;
  if (is_host_ || !track || track == s.video_track) return;
  s.dropFrameRelay();
  s.video_track = track;
  s.frame_relay = FrameRelay::create(loop(), forSession([](WebRTCPeer& self, const DecodedFrame& frame) {
    if (const auto handler = self.on_frame) handler(frame);
  }));
  track->addRenderer(s.frame_relay);
}

}  // namespace kv::peer
