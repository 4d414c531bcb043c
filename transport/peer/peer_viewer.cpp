// The viewer's side: reaching a host from its invitation, falling back to the relay, and
// answering the host's hello.

#include <utility>

#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::TransportError;

// Seconds the local attempt runs alone before the relay room may be joined as well.
constexpr double kLanFallbackDelay = 2.5;
// Connection timeout armed once the relay room has been joined.
constexpr double kRelayAttemptTimeout = 20;

}  // namespace

void WebRTCPeer::connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable) {
  KV_ASSERT_MAIN_THREAD();
  // Thrown before disconnect, so a host's running session is left untouched.
  if (is_host_) throw TransportError::unavailable();
  // Nothing changes until the invitation has passed every check: a bad one leaves a running
  // session alone.
  invitation.validate(loop().now());
  (void)PairingChannel::hostIdentityOf(invitation);
  if (invitation.port == 0) throw TransportError::malformed();

  disconnect();
  // The identity key is loaded or created here on the calling thread; an exception from it leaves
  // the session already torn down.
  session_->pairing.keepIdentity(signalling::loadOrCreateIdentityKey(*services_.secret_store));
  session_->remote_invitation = invitation;
  checkNetwork();

  // An unknown reachability counts as reachable; only an explicit false goes straight to the
  // relay.
  if (!lan_reachable.value_or(true)) return connectThroughRelay(invitation);
  PendingTransport connection = services_.network->connectLocal(invitation.host, invitation.port);
  // When adopt refuses the transport, it is never started, no fallback is scheduled and no status
  // is shown.
  if (!adopt(connection.transport, invitation, /*is_relay=*/false)) return;
  connection.start();
  // After 2.5 s the relay is tried only if pairing is not verified, a transport is still adopted,
  // it is the local one and the invitation is still held.
  session_->lan_fallback_task = loop().schedule(kLanFallbackDelay, forSession([](WebRTCPeer& self) {
    const SessionState& s = *self.session_;
    if (s.pairing.isVerified() || !s.link.transport() || s.link.isRelay() || !s.remote_invitation) return;
    self.connectThroughRelay(core::PairingInvitation(*s.remote_invitation));  // a copy: the session may go
  }));
  emitState(status::connecting_local);
}

void WebRTCPeer::connectThroughRelay(const core::PairingInvitation& invitation) {
  const auto key = core::invitationTokenBytes(invitation.token);
  // A token that yields no key bytes ends the attempt quietly, with no status and no timeout.
  if (!key) return;
  // Cancelled so a pending local fallback cannot join a second relay room.
  session_->lan_fallback_task.cancel();
  PendingTransport relay = services_.network->joinRelay(*key, "client");
  if (!adopt(relay.transport, invitation, /*is_relay=*/true)) return;
  relay.start();
  armConnectionTimeout(kRelayAttemptTimeout);
  emitState(status::connecting_relay);
}

void WebRTCPeer::handleHostHello(const signalling::WireMessage& message) {
  SessionState& s = *session_;
  // A hello on the host, or before any invitation was kept, is treated as an authentication
  // failure.
  if (is_host_ || !s.remote_invitation) throw TransportError::authentication();
  // Checked again because the invitation may have expired since the connection started.
  s.remote_invitation->validate(loop().now());
  sendWire(s.pairing.answerHostHello(message, PairingChannel::hostIdentityOf(*s.remote_invitation)));
  // The timeout follows the invitation's remaining time; armConnectionTimeout raises anything
  // under 1 s to 1 s, so 0.4 s left still gives 1 s.
  armConnectionTimeout(secondsLeft(*s.remote_invitation, /*at_most_120=*/true));
  emitState(status::waiting_for_approval);
}

}  // namespace kv::peer
