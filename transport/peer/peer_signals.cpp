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

using signalling::SignalPacket;
using signalling::TransportError;

// Seconds given to armConnectionTimeout: after the viewer is authorized, and while the host waits
// on its offer.
constexpr double kAuthorizedTimeout = 20;
constexpr double kOfferTimeout = 20;

}  // namespace

// The sealed path first: the signalling link, or the relay room once it is ready. Otherwise the
// control channel, only when the other end supports rerouting and the channel is open. With
// neither path it throws.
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
    // Viewer only: verified, not yet accepted, with an epoch in the packet and the invitation
    // still held. The invitation is checked again against the current time.
    if (is_host_ || !s.pairing.isVerified() || s.isAccepted() || !packet.epoch || !s.remote_invitation) {
      throw TransportError::authentication();
    }
    s.remote_invitation->validate(loop().now());
    s.epoch = packet.epoch;
    s.token = core::invitationTokenBytes(s.remote_invitation->token);
    handlePeerNetwork(packet);
    createPeerConnection();
    // The acknowledgement echoes the authorized epoch and carries the local network report.
    s.reports.sendWith({.kind = SignalPacket::kind_acknowledged, .epoch = packet.epoch}, local_network_);
    armConnectionTimeout(kAuthorizedTimeout);
    s.pairing.settle();
    s.remote_invitation.reset();
    emitState(status::approved_connecting);
  } else if (kind == SignalPacket::kind_acknowledged) {
    // Host only, after its approval, with the epoch it sent. A second acknowledgement finds the
    // media session set and is refused.
    if (!is_host_ || !s.isAccepted() || s.media || !epoch_matches) throw TransportError::authentication();
    handlePeerNetwork(packet);
    createPeerConnection();
    if (!session_->control.isConnected()) armConnectionTimeout(kOfferTimeout);
    session_->negotiation.makeDescription(/*offer=*/true);
  } else if (kind == SignalPacket::kind_offer || kind == SignalPacket::kind_answer) {
    s.negotiation.receiveDescription(packet, s.control.isConnected());
  } else if (kind == SignalPacket::kind_ice) {
    s.negotiation.receiveCandidate(packet);
  } else if (kind == SignalPacket::kind_restart) {
    // Only the host restarts ICE on the viewer's request. The negotiation decides from the uptime
    // whether a restart is due.
    if (!is_host_ || !s.control.isConnected() || !epoch_matches) throw TransportError::authentication();
    s.negotiation.restartIceIfDue(loop().uptime(), s.ice_servers);
  } else if (kind == SignalPacket::kind_network) {
    if (!s.isAccepted() || !epoch_matches || !packet.network) throw TransportError::malformed();
    handlePeerNetwork(packet);
  } else if (kind == SignalPacket::kind_rejected) {
    // A refusal passes no role or epoch check.
    fail(status::declined_by_host);
  } else {
    throw TransportError::malformed();
  }
}

void WebRTCPeer::handlePeerNetwork(const SignalPacket& packet) {
  // Nothing more happens unless receive accepts the report. If the session survives the owner's
  // handler, the local report is offered back.
  if (!session_->reports.receive(packet)) return;
  if (survives([this] { if (const auto handler = on_network) handler(network_diagnosis()); })) {
    session_->reports.offer(local_network_, session_->epoch);
  }
}

void WebRTCPeer::notifyAuthenticatedOnce() {
  SessionState& s = *session_;
  // Fires at most once per session, once an epoch exists and the fingerprints have been exchanged.
  if (s.did_notify_authenticated || !s.epoch || !s.negotiation.fingerprintsExchanged()) return;
  s.did_notify_authenticated = true;
  if (const auto handler = on_authenticated) handler(*s.epoch);
}

}  // namespace kv::peer
