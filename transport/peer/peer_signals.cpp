// Sealed signals: sending one on the best path, the receive dispatch by kind with the role,
// state and epoch each kind requires, the network-report exchange and the one-time
// authenticated report.

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::hasFeature;
using signalling::SignalPacket;
using signalling::TransportError;

constexpr double kAuthorizedTimeout = 20;
constexpr double kOfferTimeout = 20;

}  // namespace

void WebRTCPeer::sendSignal(const SignalPacket& packet) {
  const SessionState& s = *session_;
  if (s.link.transport() || s.reroute.relayIsReady()) {
    session_->pairing.seal(packet, [this](const Bytes& payload) { sendWire(payload); });
    return;
  }
  if (s.control.isConnected() && s.control.peerSupportsReroute() && s.control.isOpen()) {
    return session_->control.sendWhenConnected({.kind = signalling::ControlPacket::kind_signal, .signal = packet});
  }
  throw TransportError::unavailable();
}

void WebRTCPeer::handleSignal(const SignalPacket& packet) {
  SessionState& s = *session_;
  const bool epoch_matches = packet.epoch == s.epoch;
  const std::string& kind = packet.kind;

  if (kind == SignalPacket::kind_authorized) {
    if (is_host_ || !s.pairing.isVerified() || s.is_accepted || !packet.epoch || !s.remote_invitation) {
      throw TransportError::authentication();
    }
    s.remote_invitation->validate(loop().now());
    s.is_accepted = true;
    s.epoch = packet.epoch;
    s.token = core::invitationTokenBytes(s.remote_invitation->token);
    handlePeerNetwork(packet);
    createPeerConnection();
    sendSignal({.kind = SignalPacket::kind_acknowledged, .epoch = packet.epoch, .network = local_network_,
                .features = std::vector<std::string>{signalling::network_feature}});
    s.did_send_network = local_network_.has_value();
    armConnectionTimeout(kAuthorizedTimeout);
    s.pairing.forgetHandshake();
    s.identity.reset();
    s.remote_invitation.reset();
    emitState(status::approved_connecting);
  } else if (kind == SignalPacket::kind_acknowledged) {
    if (!is_host_ || !s.is_accepted || s.media || !s.epoch || !epoch_matches) throw TransportError::authentication();
    handlePeerNetwork(packet);
    createPeerConnection();
    if (!session_->control.isConnected()) armConnectionTimeout(kOfferTimeout);
    session_->negotiation.makeDescription(/*offer=*/true);
  } else if (kind == SignalPacket::kind_offer || kind == SignalPacket::kind_answer) {
    s.negotiation.receiveDescription(packet, s.control.isConnected());
  } else if (kind == SignalPacket::kind_ice) {
    s.negotiation.receiveCandidate(packet);
  } else if (kind == SignalPacket::kind_restart) {
    if (!is_host_ || !s.control.isConnected() || !epoch_matches) throw TransportError::authentication();
    s.negotiation.restartIceIfDue(loop().uptime(), s.ice_servers);
  } else if (kind == SignalPacket::kind_network) {
    if (!s.is_accepted || !epoch_matches || !packet.network) throw TransportError::malformed();
    handlePeerNetwork(packet);
  } else if (kind == SignalPacket::kind_rejected) {
    fail(status::declined_by_host);
  } else {
    throw TransportError::malformed();
  }
}

void WebRTCPeer::offerLocalNetwork() {
  // An approved session's pairing is secure.
  const SessionState& s = *session_;
  if (!local_network_ || !s.is_accepted || !s.peer_supports_network || s.did_send_network) return;
  const SignalPacket network{.kind = SignalPacket::kind_network, .epoch = session_->epoch, .network = local_network_};
  // Not sent, a later report retries.
  session_->did_send_network = platform::succeedsOrLogs("peer", "network report not sent", [&] { sendSignal(network); });
}

void WebRTCPeer::handlePeerNetwork(const SignalPacket& packet) {
  if (hasFeature(packet.features, signalling::network_feature)) session_->peer_supports_network = true;
  if (!packet.network) return;
  session_->remote_network = packet.network;
  if (survives([this] { if (const auto handler = on_network) handler(network_diagnosis()); })) offerLocalNetwork();
}

void WebRTCPeer::notifyAuthenticatedOnce() {
  SessionState& s = *session_;
  if (s.did_notify_authenticated || !s.is_accepted || !s.epoch || !s.negotiation.fingerprintsExchanged()) return;
  s.did_notify_authenticated = true;
  if (const auto handler = on_authenticated) handler(*s.epoch);
}

}  // namespace kv::peer
