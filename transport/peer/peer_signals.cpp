// Sealed signals: sending one on the best path, the receive dispatch by kind with the role,
// state and epoch each kind requires, the network-report exchange and the one-time
// authenticated report.

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::TransportError;
using signalling::WireMessage;

constexpr std::size_t kMaxDescriptionBytes = 131'072;
constexpr std::size_t kMaxCandidateBytes = 4'096;
constexpr std::int32_t kMaxCandidateLine = 15;
constexpr std::size_t kMaxPendingCandidates = 128;
constexpr double kAuthorizedTimeout = 20;
constexpr std::string_view kFingerprintLine = "a=fingerprint:sha-256 ";

bool hasFeature(const SignalPacket& packet, std::string_view feature) {
  return packet.features && std::find(packet.features->begin(), packet.features->end(), feature) != packet.features->end();
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

void WebRTCPeer::sendSignal(const SignalPacket& packet) {
  if (signaling_ || (reroute_relay_ready_ && reroute_relay_)) {
    if (!secure_channel_) throw TransportError::authentication();
    const Bytes plaintext = bytesOf(signalling::encodeSignalPacket(packet));
    signalling::SecureSignaling advanced = *secure_channel_;
    WireMessage message{WireMessage::kind_secure, std::nullopt, advanced.seal(plaintext)};
    sendWireMessage(message);
    // Only an envelope that went out uses up its sequence number: one the transport refused
    // was never seen by the other end, which still expects this number next.
    secure_channel_ = advanced;
    return;
  }
  if (is_connected_ && peer_supports_reroute_ && session_epoch_ && controlChannelIsOpen()) {
    signalling::ControlPacket control;
    control.kind = signalling::ControlPacket::kind_signal;
    control.epoch = *session_epoch_;
    control.signal = packet;
    sendControlPacket(control);
    return;
  }
  throw TransportError::unavailable();
}

void WebRTCPeer::handleSignal(const SignalPacket& packet) {
  const bool epoch_matches = packet.epoch == session_epoch_;
  const std::string& kind = packet.kind;

  if (kind == SignalPacket::kind_authorized) {
    if (is_host_ || !handshake_verified_ || is_accepted_ || !packet.epoch || !remote_invitation_) {
      throw TransportError::authentication();
    }
    remote_invitation_->validate(loop().now());
    handleAuthorized(packet);
  } else if (kind == SignalPacket::kind_acknowledged) {
    if (!is_host_ || !is_accepted_ || peer_connection_ || !session_epoch_ || !epoch_matches) {
      throw TransportError::authentication();
    }
    handlePeerNetwork(packet);
    createPeerConnection();
    makeOffer();
  } else if (kind == SignalPacket::kind_offer || kind == SignalPacket::kind_answer) {
    handleDescription(packet);
  } else if (kind == SignalPacket::kind_ice) {
    handleRemoteCandidate(packet);
  } else if (kind == SignalPacket::kind_restart) {
    if (!is_host_ || !is_connected_ || !epoch_matches) throw TransportError::authentication();
    restartIceIfDue();
  } else if (kind == SignalPacket::kind_network) {
    if (!is_accepted_ || !epoch_matches || !packet.network) throw TransportError::malformed();
    handlePeerNetwork(packet);
  } else if (kind == SignalPacket::kind_rejected) {
    disconnect();
    emitState(status::declined_by_host);
  } else {
    throw TransportError::malformed();
  }
}

void WebRTCPeer::handleAuthorized(const SignalPacket& packet) {
  is_accepted_ = true;
  session_epoch_ = packet.epoch;
  session_token_ = core::invitationTokenBytes(remote_invitation_->token);
  handlePeerNetwork(packet);
  createPeerConnection();

  SignalPacket acknowledged;
  acknowledged.kind = SignalPacket::kind_acknowledged;
  acknowledged.epoch = packet.epoch;
  acknowledged.network = local_network_;
  acknowledged.features = std::vector<std::string>{signalling::network_feature};
  sendSignal(acknowledged);
  did_send_network_ = local_network_.has_value();
  armConnectionTimeout(kAuthorizedTimeout);
  handshake_.reset();
  identity_.reset();
  remote_invitation_.reset();
  emitState(status::approved_connecting);
}

void WebRTCPeer::handleDescription(const SignalPacket& packet) {
  const bool is_offer = packet.kind == SignalPacket::kind_offer;
  if (!is_accepted_ || packet.epoch != session_epoch_ || !packet.sdp || packet.sdp->size() > kMaxDescriptionBytes ||
      !peer_connection_ || is_offer == is_host_ || is_setting_remote_description_ ||
      packet.sdp->find(kFingerprintLine) == std::string::npos) {
    throw TransportError::authentication();
  }
  if (peer_connection_->remoteDescription()) {
    const SignalingState expected = is_host_ ? SignalingState::have_local_offer : SignalingState::stable;
    if (!is_connected_ || peer_connection_->signalingState() != expected) throw TransportError::authentication();
  }
  is_setting_remote_description_ = true;
  const SessionDescription description{is_offer ? SessionDescriptionType::offer : SessionDescriptionType::answer,
                                       *packet.sdp};
  peer_connection_->setRemoteDescription(description, [post = sessionPoster()](std::optional<std::string> error) {
    post([error = std::move(error)](WebRTCPeer& self) { self.remoteDescriptionDidSet(error); });
  });
}

void WebRTCPeer::handleRemoteCandidate(const SignalPacket& packet) {
  if (!is_accepted_ || packet.epoch != session_epoch_ || !packet.candidate ||
      packet.candidate->size() > kMaxCandidateBytes || !packet.candidate_line || *packet.candidate_line < 0 ||
      *packet.candidate_line > kMaxCandidateLine || !peer_connection_) {
    throw TransportError::malformed();
  }
  IceCandidate candidate{*packet.candidate, packet.candidate_mid, *packet.candidate_line};
  if (!peer_connection_->remoteDescription() || is_setting_remote_description_) {
    if (pending_ice_.size() >= kMaxPendingCandidates) throw TransportError::malformed();
    pending_ice_.push_back(std::move(candidate));
    return;
  }
  peer_connection_->addIceCandidate(candidate);
}

void WebRTCPeer::handlePeerNetwork(const SignalPacket& packet) {
  if (hasFeature(packet, signalling::network_feature)) peer_supports_network_ = true;
  if (!packet.network) return;
  remote_network_ = packet.network;
  const Uuid generation = generation_;
  if (const auto handler = on_network) handler(network_diagnosis());
  if (generation_ != generation) return;  // the owner ended the session from its handler
  if (local_network_ && !did_send_network_ && peer_supports_network_ && is_accepted_) {
    SignalPacket network;
    network.kind = SignalPacket::kind_network;
    network.epoch = session_epoch_;
    network.network = local_network_;
    try {
      sendSignal(network);
      did_send_network_ = true;
    } catch (...) {
      platform::logWarning("peer", "network report not sent: {}", platform::currentExceptionText());
      did_send_network_ = false;  // a later report retries
    }
  }
}

void WebRTCPeer::handleNetworkCheckResult(const signalling::NetworkReport& report) {
  local_network_ = report;
  if (is_accepted_ && peer_supports_network_ && !did_send_network_ && secure_channel_) {
    SignalPacket network;
    network.kind = SignalPacket::kind_network;
    network.epoch = session_epoch_;
    network.network = report;
    try {
      sendSignal(network);
      did_send_network_ = true;
    } catch (...) {
      platform::logWarning("peer", "network report not sent: {}", platform::currentExceptionText());
      did_send_network_ = false;
    }
  }
  if (const auto handler = on_network) handler(network_diagnosis());
}

void WebRTCPeer::notifyAuthenticatedOnce() {
  if (did_notify_authenticated_ || !is_accepted_ || !session_epoch_ || !peer_connection_) return;
  const auto local = peer_connection_->localDescription();
  const auto remote = peer_connection_->remoteDescription();
  if (!local || !remote) return;
  if (local->sdp.find(kFingerprintLine) == std::string::npos || remote->sdp.find(kFingerprintLine) == std::string::npos) {
    return;
  }
  did_notify_authenticated_ = true;
  if (const auto handler = on_authenticated) handler(*session_epoch_);
}

}  // namespace kv::peer
