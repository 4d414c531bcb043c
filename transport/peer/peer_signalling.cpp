// The signalling session: adopting a transport, the host's half of the hello exchange, every
// received frame, transport failure and the owner's approval or refusal; then the sealed
// signals: sending one on the best path, the receive dispatch by kind with the role, state and
// epoch each kind requires, the network reports and the one-time authenticated report.

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::SignalingTransport;
using signalling::TransportError;
using signalling::WireMessage;

// Deadlines in seconds handed to armConnectionTimeout, one per stage: after a transport is
// adopted, after the host sends its approval, after the viewer is authorized, and while the host
// waits on its offer.
constexpr double kAdoptedTimeout = 15;
constexpr double kAcceptedTimeout = 15;
constexpr double kAuthorizedTimeout = 20;
constexpr double kOfferTimeout = 20;

}  // namespace

// Returns false when the invitation's token does not parse or no device identity is held. The
// transport is then closed here, because it has not been handed to the link yet, and the session
// fails with the invalid-invitation line.
bool WebRTCPeer::adopt(const std::shared_ptr<SignalingTransport>& transport, const core::PairingInvitation& invitation,
                       bool is_relay) {
  SessionState& s = *session_;
  const auto token = core::invitationTokenBytes(invitation.token);
  if (!s.pairing.hasIdentity() || !token) {
    transport->close();
    fail(status::invalid_invitation);
    return false;
  }
  s.link.adopt(transport, is_relay);
  // The hello carries the device name, or an empty name when no name service was supplied.
  s.pairing.begin(*token, services_.device_name ? services_.device_name() : std::string());
  // Only a relay transport brings ICE servers. A local one starts with none, and the ready hook
  // reads them again from the transport.
  s.ice_servers = is_relay ? transport->ice_servers() : std::vector<signalling::IceServer>{};
  armConnectionTimeout(kAdoptedTimeout);
  return true;
}

// Only the host speaks first, with its hello, once the link is ready. A refused frame fails the
// session with the signalling line, and a link failure goes to signalingDidFail.
SignallingLink::Hooks WebRTCPeer::linkHooks() {
  return {.ready = [this] {
            session_->ice_servers = session_->link.transport()->ice_servers();
            if (is_host_) sendHostHello();
          },
          .message = [this](const Bytes& frame) { receiveWire(frame, status::signaling_authentication_failed); },
          .failure = [this] { signalingDidFail(); }};
}

void WebRTCPeer::sendHostHello() {
  // A hello that cannot be sent ends the session as a pairing failure, not as a link failure.
  if (!platform::succeedsOrLogs("peer", "host hello not sent", [this] { sendWire(session_->pairing.hostHello()); })) {
    fail(status::pairing_authentication_failed);
  }
}

void WebRTCPeer::sendWire(const Bytes& payload) {
  const SessionState& s = *session_;
  // Once the session's relay room is ready it is offered to the link along with the payload.
  // Before that the link gets null.
  s.link.send(payload, s.reroute.relayIsReady() ? s.reroute.relay() : nullptr);
}

void WebRTCPeer::receiveWire(const Bytes& frame, std::string_view failure_line) {
  // Any throw while handling a frame is logged and becomes fail with the caller's line. The relay
  // room reuses this with its own reroute line.
  if (!platform::succeedsOrLogs("peer", "signalling message refused", [&] { handleWireMessage(frame); })) fail(failure_line);
}

void WebRTCPeer::handleWireMessage(const Bytes& frame) {
  // The pairing channel opens the frame. A sealed signal goes to the signal dispatch, a host hello
  // to its handler, and anything else is taken as a client hello, which the viewer refuses.
  const PairingChannel::Received received = session_->pairing.read(frame);
  if (received.signal) return handleSignal(*received.signal);
  if (received.message.kind == WireMessage::kind_host_hello) return handleHostHello(received.message);
  handleClientHello(received.message);
}

void WebRTCPeer::handleClientHello(const WireMessage& message) {
  SessionState& s = *session_;
  // Host only, and only while an invitation is hosted. validate checks the invitation against the
  // current time before the hello is accepted.
  if (!is_host_ || !s.hosting.invitation()) throw TransportError::authentication();
  s.hosting.invitation()->validate(loop().now());
  if (!s.hosting.isLive()) throw core::PairingError(core::PairingError::expiredInvitation);
  s.pairing.acceptClientHello(message);
  s.hosting.helloVerified();
  // After verification the deadline becomes whatever is left of the invitation's life, so the
  // owner's decision is bounded by it.
  armConnectionTimeout(s.hosting.secondsLeft());

  const signalling::PairingRequest request{message.hello->hello.name, message.hello->hello.identity};
  // survives reports whether this session is still the current one after the owner's handler has
  // run. If the handler ended it, no prompt is shown.
  const bool current = survives([&] { if (const auto handler = on_pairing_request) handler(request); });
  // The owner may answer from inside the request (a trusted viewer, an open auto-approval
  // window); the prompt is shown only while the answer is still outstanding.
  if (current && !session_->isAccepted()) emitState(status::approve_peer);
}

void WebRTCPeer::signalingDidFail() {
  SessionState& s = *session_;
  if (s.control.isConnected()) {
    // Media and control carry on without signalling. The other end closing its side, rather
    // than the link breaking here, says it is going away: if the media path goes silent soon
    // after, the session ends instead of waiting in a relay room nobody will join.
    if (s.link.transport() && s.link.transport()->closedByFarEnd()) {
      // The scheduled task does nothing. Only its pending state matters: for far_end_left_seconds,
      // a failed or disconnected ICE state ends the session instead of rerouting.
      s.far_end_left = loop().schedule(far_end_left_seconds, [] {});
    }
    s.link.drop();
    return;
  }
  // Before verification two cases recover. A host still waiting for approval, with a live
  // invitation, keeps the invitation and waits for a new transport. A viewer on a local link with
  // an invitation retries through the relay. Every other case fails with a line naming the route.
  if (!s.pairing.isVerified()) {
    if (is_host_ && !s.isAccepted() && s.hosting.isLive()) {
      // Back to waiting with the same invitation.
      s.link.drop();
      s.pairing.forgetHandshake();
      s.hosting.transportLost();
      armConnectionTimeout(s.hosting.secondsLeft());
      return;
    }
    if (!is_host_ && !s.link.isRelay() && s.remote_invitation) {
      const core::PairingInvitation invitation = *s.remote_invitation;
      return connectThroughRelay(invitation);
    }
  }
  fail(s.link.isRelay() ? status::relay_connection_closed : status::local_connection_closed);
}

void WebRTCPeer::acceptPeer() {
  KV_ASSERT_MAIN_THREAD();
  SessionState& s = *session_;
  // Ignored unless this is a host holding a verified, secure, not yet accepted pairing whose
  // invitation is still live.
  if (!is_host_ || !s.pairing.isVerified() || s.isAccepted() || !s.pairing.isSecure() || !s.hosting.isLive()) return;
  // A fresh random epoch marks every later signal of this session. spend yields the token the
  // relay room is later joined with.
  s.epoch = Uuid::random();
  s.token = s.hosting.spend();

  const SignalPacket authorized{.kind = SignalPacket::kind_authorized, .epoch = s.epoch};
  if (!platform::succeedsOrLogs("peer", "approval not sent", [&] { s.reports.sendWith(authorized, local_network_); })) {
    return fail(status::authorize_failed);
  }
  // The pairing settles only after the authorization has gone out. A failed send ends the session
  // with the authorize line.
  s.pairing.settle();
  armConnectionTimeout(kAcceptedTimeout);
  emitState(status::peer_approved);
}

void WebRTCPeer::rejectPeer() {
  KV_ASSERT_MAIN_THREAD();
  // The teardown and the status line follow whether the refusal went or not.
  if (session_->pairing.isSecure()) {
    platform::succeedsOrLogs("peer", "refusal not sent", [this] { sendSignal({.kind = SignalPacket::kind_rejected}); });
  }
  fail(status::pairing_declined);
}

void WebRTCPeer::sendSignal(const SignalPacket& packet) {
  const SessionState& s = *session_;
  // The sealed path comes first: the signalling link, or the relay room once ready. Next is the
  // control channel, used only if the other end supports rerouting. With neither path it throws,
  // and callers such as rejectPeer wrap the call to log it.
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
  // While the media session is being made, signals are queued. adoptMediaSession replays them in
  // arrival order once the session is in place.
  if (s.is_making_media) {
    s.held_signals.push_back(packet);
    return;
  }
  const bool epoch_matches = packet.epoch == s.epoch;
  const std::string& kind = packet.kind;

  if (kind == SignalPacket::kind_authorized) {
    // Viewer only: the pairing must be verified and not yet accepted, with an epoch in the packet
    // and the invitation still held. The invitation is checked again against the current time.
    if (is_host_ || !s.pairing.isVerified() || s.isAccepted() || !packet.epoch || !s.remote_invitation) {
      throw TransportError::authentication();
    }
    s.remote_invitation->validate(loop().now());
    s.epoch = packet.epoch;
    s.token = core::invitationTokenBytes(s.remote_invitation->token);
    handlePeerNetwork(packet);
    // The acknowledgement, the deadline, settling and the status wait until the media session is
    // adopted. The epoch is captured from the packet.
    createPeerConnection([this, epoch = packet.epoch] {
      SessionState& made = *session_;
      made.reports.sendWith({.kind = SignalPacket::kind_acknowledged, .epoch = epoch}, local_network_);
      armConnectionTimeout(kAuthorizedTimeout);
      made.pairing.settle();
      made.remote_invitation.reset();
      emitState(status::approved_connecting);
    });
  } else if (kind == SignalPacket::kind_acknowledged) {
    // Host only, after its own approval, with the epoch it sent, and once only: a second
    // acknowledgement finds the media session set and is refused.
    if (!is_host_ || !s.isAccepted() || s.media || !epoch_matches) throw TransportError::authentication();
    handlePeerNetwork(packet);
    createPeerConnection([this] {
      if (!session_->control.isConnected()) armConnectionTimeout(kOfferTimeout);
      session_->negotiation.makeDescription(/*offer=*/true);
    });
  } else if (kind == SignalPacket::kind_offer || kind == SignalPacket::kind_answer) {
    // Descriptions and candidates are checked by the negotiation itself.
    s.negotiation.receiveDescription(packet, s.control.isConnected());
  } else if (kind == SignalPacket::kind_ice) {
    s.negotiation.receiveCandidate(packet);
  } else if (kind == SignalPacket::kind_restart) {
    if (!is_host_ || !s.control.isConnected() || !epoch_matches) throw TransportError::authentication();
    // The viewer asks for the restart and only the host performs it. The negotiation decides from
    // the uptime whether one is due.
    s.negotiation.restartIceIfDue(loop().uptime(), s.ice_servers);
  } else if (kind == SignalPacket::kind_network) {
    // A network report without a matching epoch or body counts as malformed, not as an
    // authentication failure.
    if (!s.isAccepted() || !epoch_matches || !packet.network) throw TransportError::malformed();
    handlePeerNetwork(packet);
  } else if (kind == SignalPacket::kind_rejected) {
    // A refusal passes no role or epoch check and always ends the session.
    fail(status::declined_by_host);
  } else {
    throw TransportError::malformed();
  }
}

void WebRTCPeer::handlePeerNetwork(const SignalPacket& packet) {
  // receive returning false ends the handling here. Otherwise, if the session survives the owner's
  // handler, the local report is offered in return under the current epoch.
  if (!session_->reports.receive(packet)) return;
  if (survives([this] { if (const auto handler = on_network) handler(network_diagnosis()); })) {
    session_->reports.offer(local_network_, session_->epoch);
  }
}

void WebRTCPeer::notifyAuthenticatedOnce() {
  SessionState& s = *session_;
  // Fires at most once per session, and only once an epoch is set and the fingerprints have been
  // exchanged.
  if (s.did_notify_authenticated || !s.epoch || !s.negotiation.fingerprintsExchanged()) return;
  s.did_notify_authenticated = true;
  if (const auto handler = on_authenticated) handler(*s.epoch);
}

}  // namespace kv::peer
