// The media session of an approved viewer: its creation, offer and answer, remote candidates
// waiting for the remote description, ICE restarts, and local candidates going out.

#include <utility>

#include "platform/log.h"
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
  if (!is_accepted_ || !session_epoch_) throw TransportError::authentication();
  if (!services_.media) throw TransportError::unavailable();
  auto session = services_.media->createSession(MediaConfiguration{is_host_, ice_servers_, forces_turn_relay});
  if (!session) throw TransportError::unavailable();
  peer_connection_ = session;
  session->setObserver(mediaObserver(session));

  if (is_host_) {
    video_track_ = session->addScreenTrack();
    auto channel = session->createDataChannel(control_channel_label);
    // The caller's teardown releases what is already stored.
    if (!channel) throw TransportError::unavailable();
    control_channel_ = channel;
    bindControlMailbox(channel);
  }
  applyProfile(current_profile_);
}

void WebRTCPeer::makeOffer() {
  if (!peer_connection_) return;
  if (!is_connected_) armConnectionTimeout(kOfferTimeout);
  peer_connection_->createOffer(
      [post = sessionPoster()](std::optional<SessionDescription> description, std::optional<std::string> error) {
        post([description = std::move(description), error = std::move(error)](WebRTCPeer& self) {
          self.localDescriptionCreated(description, error);
        });
      });
}

void WebRTCPeer::makeAnswer() {
  if (!peer_connection_) return;
  peer_connection_->createAnswer(
      [post = sessionPoster()](std::optional<SessionDescription> description, std::optional<std::string> error) {
        post([description = std::move(description), error = std::move(error)](WebRTCPeer& self) {
          self.localDescriptionCreated(description, error);
        });
      });
}

void WebRTCPeer::localDescriptionCreated(const std::optional<SessionDescription>& description,
                                         const std::optional<std::string>& error) {
  // A failed creation reports nothing: the connection timeout ends the attempt.
  if (!description || error) return;
  applyLocalDescription(*description);
}

void WebRTCPeer::applyLocalDescription(const SessionDescription& description) {
  if (!peer_connection_) return;
  peer_connection_->setLocalDescription(
      description, [post = sessionPoster(), type = description.type, sdp = description.sdp](std::optional<std::string> error) {
        post([error = std::move(error), type, sdp](WebRTCPeer& self) { self.localDescriptionDidSet(error, type, sdp); });
      });
}

void WebRTCPeer::localDescriptionDidSet(const std::optional<std::string>& error, SessionDescriptionType type,
                                        const std::string& sdp) {
  if (error) {
    disconnect();
    emitState(status::description_not_set);
    return;
  }
  SignalPacket packet;
  packet.kind = type == SessionDescriptionType::offer ? SignalPacket::kind_offer : SignalPacket::kind_answer;
  packet.epoch = session_epoch_;
  packet.sdp = sdp;
  try {
    sendSignal(packet);
  } catch (...) {
    platform::logWarning("peer", "local description not sent: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::description_not_sent);
    return;
  }
  if (type == SessionDescriptionType::answer && is_rerouting_ && iceIsConnected()) finishReroute();
  notifyAuthenticatedOnce();
}

void WebRTCPeer::remoteDescriptionDidSet(const std::optional<std::string>& error) {
  is_setting_remote_description_ = false;
  if (error) {
    disconnect();
    emitState(status::description_rejected);
    return;
  }
  flushPendingIce();
  if (!is_host_) {
    makeAnswer();
  } else if (is_rerouting_ && iceIsConnected()) {
    finishReroute();
  }
  const Uuid generation = generation_;
  notifyAuthenticatedOnce();
  if (generation_ == generation) applyProfile(current_profile_);
}

void WebRTCPeer::flushPendingIce() {
  if (!peer_connection_ || !peer_connection_->remoteDescription()) return;
  const std::vector<IceCandidate> waiting = std::exchange(pending_ice_, {});
  for (const IceCandidate& candidate : waiting) peer_connection_->addIceCandidate(candidate);
}

void WebRTCPeer::restartIceIfDue() {
  if (!is_host_ || !peer_connection_) return;
  const double now = loop().uptime();
  if (!(now - last_restart_uptime_ > kMinimumRestartSpacing)) return;
  last_restart_uptime_ = now;
  if (!ice_servers_.empty()) peer_connection_->setIceServers(ice_servers_);
  peer_connection_->restartIce();
  makeOffer();
}

void WebRTCPeer::signalLocalCandidate(const IceCandidate& candidate) {
  if (!is_accepted_) return;
  SignalPacket packet;
  packet.kind = SignalPacket::kind_ice;
  packet.epoch = session_epoch_;
  packet.candidate = candidate.sdp;
  packet.candidate_mid = candidate.sdp_mid;
  packet.candidate_line = candidate.sdp_mline_index;
  try {
    sendSignal(packet);
  } catch (...) {
    platform::logWarning("peer", "local candidate not sent: {}", platform::currentExceptionText());
    if (is_connected_) return;
    disconnect();
    emitState(status::route_not_signalled);
  }
}

}  // namespace kv::peer
