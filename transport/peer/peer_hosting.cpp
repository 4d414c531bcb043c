// Hosting start: the listener, the invitation, the relay room, the connection timeout and the
// network check.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::TransportError;

// Seconds an invitation stays valid; the connection timeout is armed for the same span.
constexpr double kInvitationValidity = 120;
constexpr double kFirstRelayRejoinDelay = 1;
// Relay rejoin delays in seconds: the first retry waits 1, doubling up to 16.
constexpr double kLongestRelayRejoinDelay = 16;

}  // namespace

void WebRTCPeer::startHosting() {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_) throw TransportError::unavailable();
  // Ends any earlier session before the callbacks below capture generation_.
  disconnect();

  const std::string host = services_.local_ipv4_address();
  session_->identity = signalling::loadOrCreateIdentityKey(*services_.secret_store);
  const signalling::Ed25519PrivateKey identity = *session_->identity;

  std::unique_ptr<SignallingListener> listener = services_.network->makeListener();
  SignallingListener* const raw = listener.get();
  // The callbacks hold only a weak reference and the generation; a connection for a gone or newer
  // session is closed rather than left open.
  listener->on_connection = [weak = weak_from_this(), generation = generation_](PendingTransport connection) {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) {
      connection.transport->close();
      return;
    }
    self->listenerAccepted(std::move(connection));
  };
  // The raw listener pointer lets listenerStateChanged tell this listener's reports from those of
  // a replacement.
  listener->on_state = [weak = weak_from_this(), generation = generation_, raw, host,
                        identity](SignallingListener::State state) {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    self->listenerStateChanged(raw, state, host, identity);
  };
  session_->listener = std::move(listener);
  session_->listener->start();

  checkNetwork();
  emitState(status::starting_listener);
}

void WebRTCPeer::listenerAccepted(PendingTransport connection) {
  SessionState& s = *session_;
  // One viewer at a time: refused while signalling is adopted, once accepted, or without a live
  // invitation.
  if (s.signaling || s.is_accepted || !s.pairing_invitation || !invitationIsLive(*s.pairing_invitation)) {
    connection.transport->close();
    return;
  }
  const core::PairingInvitation invitation = *s.pairing_invitation;
  if (!adopt(connection.transport, invitation, /*is_relay=*/false)) return;
  // Started only after adopt takes it; when adopt refuses, it returns before starting.
  connection.start();
}

void WebRTCPeer::listenerStateChanged(SignallingListener* listener, SignallingListener::State state,
                                      const std::string& host, const signalling::Ed25519PrivateKey& identity) {
  if (state == SignallingListener::State::failed) return fail(status::listener_failed);
  if (state != SignallingListener::State::ready) return;

  // A listener that comes back while a viewer's transport is adopted keeps the invitation and
  // its relay room: the viewer holds that token, and a new one would strand it mid-pairing.
  SessionState& s = *session_;
  // A listener that reports ready again mints a new invitation only while no viewer is in
  // progress.
  if (s.signaling || s.pairing.isVerified() || s.is_accepted) return;

  const auto port = s.listener.get() == listener ? s.listener->port() : std::nullopt;
  if (!port || *port == 0) return fail(status::listener_unavailable);
  core::PairingInvitation invitation;
  try {
    invitation = core::PairingInvitation::create(host, *port, platform::base64Encode(identity.publicKey().raw()),
                                                 loop().now(), kInvitationValidity);
  } catch (...) {
    platform::logWarning("peer", "invitation not created: {}", platform::currentExceptionText());
    return fail(status::invitation_failed);
  }
  s.pairing_invitation = invitation;
  // A fresh invitation restarts the relay backoff and re-arms the timeout to its validity.
  s.relay_rejoin_task.cancel();
  s.relay_failures = 0;
  armConnectionTimeout(kInvitationValidity);
  joinRelayRoom(invitation);
  emitState(status::ready_to_pair);
}

void WebRTCPeer::joinRelayRoom(const core::PairingInvitation& invitation) {
  const auto key = core::invitationTokenBytes(invitation.token);
  // The relay room is keyed by the token's bytes; a token that gives none skips the relay.
  if (!key) return;  // the local network still works

  PendingTransport relay = services_.network->joinRelay(*key, "host");
  const std::weak_ptr<signalling::SignalingTransport> weak_relay = relay.transport;
  // The ready report is acted on only while both the peer and this transport live and the
  // generation is unchanged.
  relay.transport->on_ready = [weak = weak_from_this(), weak_relay, generation = generation_] {
    const auto self = weak.lock();
    const auto joined = weak_relay.lock();
    if (!self || !joined || self->generation_ != generation) return;
    self->relayRoomDidJoin(joined);
  };
  relay.transport->on_failure = [weak = weak_from_this(), weak_relay] {
    const auto self = weak.lock();
    const auto failed = weak_relay.lock();
    if (!self || !failed) return;
    // Clears the pending slot only if it still holds this transport, so a failure of one already
    // replaced changes nothing.
    if (self->session_->pending_relay == failed) self->session_->pending_relay = nullptr;
  };
  // Any earlier pending relay is closed once replaced.
  if (const auto previous = std::exchange(session_->pending_relay, relay.transport)) previous->close();
  relay.start();
}

void WebRTCPeer::relayRoomDidJoin(const std::shared_ptr<signalling::SignalingTransport>& relay) {
  SessionState& s = *session_;
  // Only the relay now pending may be adopted; a replaced one's late ready report is ignored.
  if (s.pending_relay != relay) return;
  s.pending_relay = nullptr;
  if (!s.pairing.isVerified() && !s.is_accepted && s.pairing_invitation && invitationIsLive(*s.pairing_invitation)) {
    const core::PairingInvitation invitation = *s.pairing_invitation;
    // A local connection still in its hello exchange is closed and replaced.
    if (!adopt(relay, invitation, /*is_relay=*/true)) return;
    sendHostHello();
  } else {
    relay->close();
  }
}

void WebRTCPeer::scheduleRelayRejoin() {
  SessionState& s = *session_;
  if (s.pending_relay || s.relay_rejoin_task.isPending()) return;
  ++s.relay_failures;
  const int doublings = std::min(s.relay_failures - 1, 8);
  // Failures 1, 2, 3, 4 give delays of 1, 2, 4 and 8 seconds, and the fifth failure onward waits
  // 16. Capping the doublings at 8 keeps the exponent small however many failures pile up.
  const double delay = std::min(kFirstRelayRejoinDelay * std::ldexp(1.0, doublings), kLongestRelayRejoinDelay);
  s.relay_rejoin_task = scheduleForSession(delay, [](WebRTCPeer& self) {
    const SessionState& now = *self.session_;
    // The conditions are checked again when the task fires, since a viewer or a relay may have
    // arrived meanwhile.
    if (now.pending_relay || now.signaling || now.pairing.isVerified() || now.is_accepted) return;
    if (!now.pairing_invitation || !self.invitationIsLive(*now.pairing_invitation)) return;
    const core::PairingInvitation invitation = *now.pairing_invitation;
    self.joinRelayRoom(invitation);
  });
}

void WebRTCPeer::armConnectionTimeout(double seconds) {
  // A NaN, infinite or sub-second span becomes one second, so the timeout always fires.
  const double delay = std::isfinite(seconds) && seconds > 1.0 ? seconds : 1.0;
  session_->timeout_task = scheduleForSession(delay, [](WebRTCPeer& self) {
    // The advice is decided before the teardown, while the flag and the reports still hold.
    self.fail(self.session_->is_accepted ? self.directFailureText(status::timed_out) : std::string(status::timed_out));
  });
}

void WebRTCPeer::checkNetwork() {
  KV_ASSERT_MAIN_THREAD();
  // Flags the earlier check as cancelled, so its late result is ignored.
  if (network_check_cancelled_) *network_check_cancelled_ = true;
  if (!services_.network_check) return;
  auto cancelled = std::make_shared<bool>(false);
  network_check_cancelled_ = cancelled;
  services_.network_check(2.0, [weak = weak_from_this(), cancelled](signalling::NetworkReport report) {
    const auto self = weak.lock();
    if (!self || *cancelled) return;
    self->handleNetworkCheckResult(report);
  });
}

}  // namespace kv::peer
