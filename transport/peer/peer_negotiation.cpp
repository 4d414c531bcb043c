// The media session of an approved viewer: its creation, offer and answer, remote candidates
// waiting for the remote description, ICE restarts, local candidates going out, and what the
// session reports by itself (ICE connection states, on the viewer the host's data channel and
// video track).

#include <utility>

#include "platform/log.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;

constexpr double kOfferTimeout = 20;
constexpr double kMinimumRestartSpacing = 1.0;

}  // namespace

void WebRTCPeer::createPeerConnection() {
  SessionState& s = *session_;
  if (!s.is_accepted || !s.epoch) throw TransportError::authentication();
  if (!services_.media) throw TransportError::unavailable();
  auto session = services_.media->createSession(MediaConfiguration{is_host_, s.ice_servers, forces_turn_relay});
  if (!session) throw TransportError::unavailable();
  s.media = session;
  session->setObserver(mediaObserver(session));

  if (is_host_) {
    s.video_track = session->addScreenTrack();
    s.stream.attach(session);
    auto channel = session->createDataChannel(control_channel_label);
    // The caller's teardown releases what is already stored.
    if (!channel) throw TransportError::unavailable();
    s.control.attach(channel);
    bindControlMailbox(channel);
  }
  applyProfile(current_profile_);
}

void WebRTCPeer::makeDescription(bool offer) {
  if (!session_->media) return;
  if (offer && !session_->is_connected) armConnectionTimeout(kOfferTimeout);
  auto created = [post = sessionPoster()](std::optional<SessionDescription> description, std::optional<std::string> error) {
    // A failed creation reports nothing: the connection timeout ends the attempt.
    if (!description || error) return;
    post([description = std::move(*description)](WebRTCPeer& self) {
      if (!self.session_->media) return;
      self.session_->media->setLocalDescription(
          description, [post = self.sessionPoster(), type = description.type,
                        sdp = description.sdp](std::optional<std::string> set_error) {
            post([set_error = std::move(set_error), type, sdp](WebRTCPeer& peer) {
              peer.localDescriptionDidSet(set_error, type, sdp);
            });
          });
    });
  };
  if (offer) {
    session_->media->createOffer(std::move(created));
  } else {
    session_->media->createAnswer(std::move(created));
  }
}

void WebRTCPeer::localDescriptionDidSet(const std::optional<std::string>& error, SessionDescriptionType type,
                                        const std::string& sdp) {
  if (error) return fail(status::description_not_set);
  SignalPacket packet;
  packet.kind = type == SessionDescriptionType::offer ? SignalPacket::kind_offer : SignalPacket::kind_answer;
  packet.epoch = session_->epoch;
  packet.sdp = sdp;
  try {
    sendSignal(packet);
  } catch (...) {
    platform::logWarning("peer", "local description not sent: {}", platform::currentExceptionText());
    return fail(status::description_not_sent);
  }
  if (type == SessionDescriptionType::answer && session_->reroute.isRerouting() && iceIsConnected()) finishReroute();
  notifyAuthenticatedOnce();
}

void WebRTCPeer::remoteDescriptionDidSet(const std::optional<std::string>& error) {
  SessionState& s = *session_;
  s.is_setting_remote_description = false;
  if (error) return fail(status::description_rejected);
  if (s.media && s.media->remoteDescription()) {
    for (const IceCandidate& candidate : std::exchange(s.pending_ice, {})) s.media->addIceCandidate(candidate);
  }
  if (!is_host_) {
    makeDescription(/*offer=*/false);
  } else if (s.reroute.isRerouting() && iceIsConnected()) {
    finishReroute();
  }
  const Uuid generation = generation_;
  notifyAuthenticatedOnce();
  if (generation_ == generation) applyProfile(current_profile_);
}

void WebRTCPeer::restartIceIfDue() {
  SessionState& s = *session_;
  if (!is_host_ || !s.media) return;
  const double now = loop().uptime();
  if (!(now - s.last_restart_uptime > kMinimumRestartSpacing)) return;
  s.last_restart_uptime = now;
  if (!s.ice_servers.empty()) s.media->setIceServers(s.ice_servers);
  s.media->restartIce();
  makeDescription(/*offer=*/true);
}

void WebRTCPeer::signalLocalCandidate(const IceCandidate& candidate) {
  if (!session_->is_accepted) return;
  SignalPacket packet;
  packet.kind = SignalPacket::kind_ice;
  packet.epoch = session_->epoch;
  packet.candidate = candidate.sdp;
  packet.candidate_mid = candidate.sdp_mid;
  packet.candidate_line = candidate.sdp_mline_index;
  try {
    sendSignal(packet);
  } catch (...) {
    platform::logWarning("peer", "local candidate not sent: {}", platform::currentExceptionText());
    if (!session_->is_connected) fail(status::route_not_signalled);
  }
}

bool WebRTCPeer::iceIsConnected() const {
  if (!session_->media) return false;
  const IceConnectionState state = session_->media->iceConnectionState();
  return state == IceConnectionState::connected || state == IceConnectionState::completed;
}

MediaSessionObserver WebRTCPeer::mediaObserver(const std::shared_ptr<MediaSession>& session) {
  const std::weak_ptr<MediaSession> weak_session = session;
  // Reports of a closed or replaced session are ignored.
  const auto current = [weak_session](const WebRTCPeer& self) {
    const auto reporting = weak_session.lock();
    return reporting && self.session_->media == reporting;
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
      if (session_->reroute.isRerouting()) {
        const Uuid generation = generation_;
        finishReroute();
        if (generation_ == generation) emitState(status::switched_network);
      } else {
        emitState(session_->is_relay_signaling ? status::media_connected_internet : status::media_connected_local);
      }
      break;
    case IceConnectionState::failed:
    case IceConnectionState::disconnected:
      if (session_->is_connected) {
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

void WebRTCPeer::adoptControlChannel(const std::shared_ptr<MediaDataChannel>& channel) {
  if (is_host_ || session_->control.channel() || channel->label() != control_channel_label || !channel->isOrdered()) {
    channel->close();
    return;
  }
  session_->control.attach(channel);
  bindControlMailbox(channel);
  // It may have opened before it reached us.
  handleControlChannelState(channel);
}

void WebRTCPeer::attachRemoteVideoTrack(const std::shared_ptr<VideoTrack>& track) {
  SessionState& s = *session_;
  if (is_host_ || !track || track == s.video_track) return;
  if (s.frame_relay) {
    if (s.video_track) s.video_track->removeRenderer(s.frame_relay);
    s.frame_relay->stop();
  }
  s.video_track = track;
  s.frame_relay = FrameRelay::create(loop(), [weak = weak_from_this(), generation = generation_](const DecodedFrame& frame) {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    if (const auto handler = self->on_frame) handler(frame);
  });
  track->addRenderer(s.frame_relay);
}

}  // namespace kv::peer
