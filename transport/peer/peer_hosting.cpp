// Hosting start: the listener, the invitation, the relay room, the connection timeout and the
// network check.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::TransportError;

constexpr double kInvitationValidity = 120;
constexpr double kFirstRelayRejoinDelay = 1;
constexpr double kLongestRelayRejoinDelay = 16;

}  // namespace

void WebRTCPeer::startHosting() {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_) throw TransportError::unavailable();
  disconnect();

  const std::string host = services_.local_ipv4_address();
  identity_ = signalling::loadOrCreateIdentityKey(*services_.secret_store);
  const signalling::Ed25519PrivateKey identity = *identity_;

  std::unique_ptr<SignalingListener> listener = services_.network->makeListener();
  SignalingListener* const raw = listener.get();
  listener->on_connection = [weak = weak_from_this(), generation = generation_](PendingTransport connection) {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) {
      connection.transport->close();
      return;
    }
    self->listenerAccepted(std::move(connection));
  };
  listener->on_state = [weak = weak_from_this(), generation = generation_, raw, host,
                        identity](SignalingListener::State state) {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    self->listenerStateChanged(raw, state, host, identity);
  };
  listener_ = std::move(listener);
  listener_->start();

  checkNetwork();
  emitState(status::starting_listener);
}

void WebRTCPeer::listenerAccepted(PendingTransport connection) {
  if (signaling_ || is_accepted_ || !pairing_invitation_ || !invitationIsLive(*pairing_invitation_)) {
    connection.transport->close();
    return;
  }
  const core::PairingInvitation invitation = *pairing_invitation_;
  if (!adoptLocalConnection(connection, invitation)) return;
  connection.start();
}

void WebRTCPeer::listenerStateChanged(SignalingListener* listener, SignalingListener::State state,
                                      const std::string& host, const signalling::Ed25519PrivateKey& identity) {
  switch (state) {
    case SignalingListener::State::failed:
      disconnect();
      emitState(status::listener_failed);
      return;
    case SignalingListener::State::ready:
      break;
    default:
      return;
  }

  // A listener that comes back while a viewer's transport is adopted keeps the invitation and
  // its relay room: the viewer holds that token, and a new one would strand it mid-pairing.
  if (signaling_ || handshake_verified_ || is_accepted_) return;

  const auto port = listener_.get() == listener ? listener_->port() : std::nullopt;
  if (!port || *port == 0) {
    disconnect();
    emitState(status::listener_unavailable);
    return;
  }
  core::PairingInvitation invitation;
  try {
    invitation = core::PairingInvitation::create(host, *port, platform::base64Encode(identity.publicKey().raw()),
                                                 loop().now(), kInvitationValidity);
  } catch (...) {
    platform::logWarning("peer", "invitation not created: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::invitation_failed);
    return;
  }
  pairing_invitation_ = invitation;
  relay_rejoin_task_.cancel();
  relay_failures_ = 0;
  armConnectionTimeout(kInvitationValidity);
  joinRelayRoom(invitation);
  emitState(status::ready_to_pair);
}

void WebRTCPeer::joinRelayRoom(const core::PairingInvitation& invitation) {
  if (!is_host_) return;
  const auto key = core::invitationTokenBytes(invitation.token);
  if (!key) return;  // the local network still works

  PendingTransport relay = services_.network->joinRelay(*key, "host");
  const std::weak_ptr<signalling::SignalingTransport> weak_relay = relay.transport;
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
    self->relayRoomDidFail(failed);
  };
  if (const auto previous = std::exchange(pending_relay_, relay.transport)) previous->close();
  relay.start();
}

void WebRTCPeer::relayRoomDidFail(const std::shared_ptr<signalling::SignalingTransport>& relay) {
  if (pending_relay_ == relay) pending_relay_ = nullptr;
}

void WebRTCPeer::scheduleRelayRejoin() {
  if (pending_relay_ || relay_rejoin_task_.isPending()) return;
  ++relay_failures_;
  const int doublings = std::min(relay_failures_ - 1, 8);
  const double delay = std::min(kFirstRelayRejoinDelay * std::ldexp(1.0, doublings), kLongestRelayRejoinDelay);
  relay_rejoin_task_ = loop().schedule(delay, [weak = weak_from_this(), generation = generation_] {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    if (self->pending_relay_ || self->signaling_ || self->handshake_verified_ || self->is_accepted_) return;
    if (!self->pairing_invitation_ || !self->invitationIsLive(*self->pairing_invitation_)) return;
    const core::PairingInvitation invitation = *self->pairing_invitation_;
    self->joinRelayRoom(invitation);
  });
}

void WebRTCPeer::armConnectionTimeout(double seconds) {
  const double delay = std::isfinite(seconds) && seconds > 1.0 ? seconds : 1.0;
  timeout_task_ = loop().schedule(delay, [weak = weak_from_this(), generation = generation_] {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    self->connectionTimeoutElapsed();
  });
}

void WebRTCPeer::connectionTimeoutElapsed() {
  // The advice is decided before the teardown, while the flag and the reports still hold.
  const std::string message = is_accepted_ ? directFailureText(status::timed_out) : std::string(status::timed_out);
  disconnect();
  emitState(message);
}

void WebRTCPeer::checkNetwork() {
  KV_ASSERT_MAIN_THREAD();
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
