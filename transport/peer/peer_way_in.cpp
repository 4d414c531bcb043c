// Reaching the other end: this device's identity key, the host's start (the listener, the
// invitation and its relay room are host_invitation.h's), the viewer's way in from an invitation
// with the relay as fallback and its answer to the host's hello, the connection timeout and the
// network check.

#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "platform/encoding.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "platform/off_loop.h"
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
// Connection timeout armed once the viewer has joined the relay room.
constexpr double kRelayAttemptTimeout = 20;

// Why the identity key could not be had, with what to do about it where `store` keeps it.
std::string identityFailure(const std::exception& error, const platform::SecretStore& store) {
  // Anything that is not a TransportError, or one of another kind than keychain, counts as a
  // damaged key.
  const auto* store_error = dynamic_cast<const TransportError*>(&error);
  const bool damaged = !store_error || store_error->kind() != TransportError::Kind::keychain;
  // A stopped secret service gets its own fixed line followed by the non-damaged advice.
  if (!damaged && store_error->status() == platform::kSecretServiceGone) {
    return std::string(signalling::kIdentityKeyringStopped) + " " + signalling::identityAdvice(store, false);
  }
  std::string what;
  if (damaged) {
    what = std::string("is damaged (") + error.what() + ")";
  } else if (store_error->status() == platform::kSecretLocked) {
    what = "cannot be read or stored: the keyring's password prompt was dismissed";
  } else {
    what = "cannot be read or stored (error " + std::to_string(store_error->status()) + ")";
  }
  return "this device's identity key " + what + ". " + signalling::identityAdvice(store, damaged);
}

std::string asSentence(std::string text) {
  // Only the first byte is upper-cased; the cast to unsigned char keeps toupper defined for bytes
  // above 127, and an empty string comes back unchanged.
  if (!text.empty()) text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
  return text;
}

}  // namespace

void WebRTCPeer::readIdentityAhead(std::function<void(const std::string& reason)> failed) {
  KV_ASSERT_MAIN_THREAD();
  // Nothing is read without a secrets queue, once the key is cached, or while a read is already in
  // flight.
  if (!services_.secrets_queue || identity_ || !identity_waiters_.empty()) return;
  readIdentity([this, failed = std::move(failed)](const IdentityRead& read) {
    // Only a failure is reported; on success readIdentity has already cached the key in identity_.
    if (!read && failed) failed(asSentence(identity_failure_));
  });
}

void WebRTCPeer::withIdentity(IdentityUse use) {
  // Without a secrets queue the key is loaded synchronously, and an exception from the load or
  // from use reaches the caller.
  if (!services_.secrets_queue) return use(*this, signalling::loadOrCreateIdentityKey(*services_.secret_store));
  // A cached key is used at once, in the same call.
  if (identity_) return use(*this, *identity_);
  readIdentity(forSession([use = std::move(use)](WebRTCPeer& self, const IdentityRead& read) {
    // A failed read ends the start through startFailed with the text kept by the read.
    if (!read) return self.startFailed(self.identity_failure_);  // logged by the read
    try {
      use(self, *read);
    } catch (const std::exception& e) {
      platform::logError("peer", "the start could not go on once the identity key was read: {}", e.what());
      self.startFailed();
    }
  }));
}

void WebRTCPeer::readIdentity(std::function<void(const IdentityRead&)> done) {
  identity_waiters_.push_back(std::move(done));
  // Every waiter queued while a read runs is answered by that read's result.
  if (identity_waiters_.size() > 1) return;  // the read in flight answers it too
  struct Loaded {
    IdentityRead key;
    std::string failure;
  };
  // Runs on the secrets queue and captures the store by reference; a failure is turned into text
  // and logged there, never thrown across.
  auto load = [&store = *services_.secret_store]() -> Loaded {
    try {
      return {signalling::loadOrCreateIdentityKey(store), {}};
    } catch (const std::exception& e) {
      std::string failure = identityFailure(e, store);
      platform::logError("peer", "{}", failure);
      return {std::nullopt, std::move(failure)};
    }
  };
  platform::runOffLoop(services_.secrets_queue, loop(), std::move(load), [weak = weak_from_this()](Loaded loaded) {
    // The weak pointer lets a peer destroyed meanwhile drop the result without being touched.
    const auto self = weak.lock();
    if (!self) return;
    // A failed read leaves any earlier key in place but always replaces the failure text, which is
    // empty after a success.
    if (loaded.key) self->identity_ = loaded.key;
    self->identity_failure_ = std::move(loaded.failure);
    // The list is emptied before the waiters run, so a waiter that calls readIdentity again starts
    // a fresh read.
    for (auto& waiter : std::exchange(self->identity_waiters_, {})) waiter(loaded.key);
  });
}

void WebRTCPeer::startFailed(std::string reason) {
  // The session is torn down before the owner hears the reason, which arrives capitalised.
  disconnect();
  if (const auto handler = on_start_failed) handler(asSentence(std::move(reason)));
}

void WebRTCPeer::startHosting() {
  KV_ASSERT_MAIN_THREAD();
  // Thrown before disconnect, so a viewer's running session is left untouched.
  if (!is_host_) throw TransportError::unavailable();
  disconnect();

  // The address is read now and copied into the callback, which may run after startHosting has
  // returned.
  const std::string host = services_.local_ipv4_address();
  withIdentity([host](WebRTCPeer& self, const signalling::Ed25519PrivateKey& identity) {
    self.listen(host, identity);
  });
  // Emitted at once, even while the identity read is still pending and listen has not run yet.
  emitState(status::starting_listener);
}

void WebRTCPeer::listen(const std::string& host, const signalling::Ed25519PrivateKey& identity) {
  // The kept identity's bytes are base64-encoded and handed to the listener with the host address.
  const Bytes key = session_->pairing.keepIdentity(identity);
  session_->hosting.listen(host, platform::base64Encode(key));
  checkNetwork();
}

HostInvitation::Hooks WebRTCPeer::hostingHooks() {
  HostInvitation::Hooks hooks;
  // True while any transport is adopted, local or relay.
  hooks.adopted = [this] { return session_->link.transport() != nullptr; };
  // A session counts as paired once its pairing is verified or it has been approved.
  hooks.paired = [this] { return session_->pairing.isVerified() || session_->isAccepted(); };
  hooks.adopt = [this](const std::shared_ptr<signalling::SignalingTransport>& transport, bool is_relay) {
    // Reads the invitation unchecked, so a listener must already have one when it adopts a
    // transport.
    const core::PairingInvitation invitation = *session_->hosting.invitation();
    // A local connection still in its hello exchange is closed and replaced by the relay room.
    if (!adopt(transport, invitation, is_relay)) return false;
    // Only a relay room gets the host's hello straight away after adoption.
    if (is_relay) sendHostHello();
    return true;
  };
  // The timeout lasts as long as an invitation stays valid.
  hooks.offered = [this] { armConnectionTimeout(HostInvitation::validity_seconds); };
  hooks.ready = [this] { emitState(status::ready_to_pair); };
  hooks.fail = [this](std::string_view line) { fail(line); };
  return hooks;
}

void WebRTCPeer::armConnectionTimeout(double seconds) {
  // Non-finite values and anything up to 1 s become 1 s: NaN gives 1, 0.3 gives 1, 20 stays 20.
  const double delay = std::isfinite(seconds) && seconds > 1.0 ? seconds : 1.0;
  session_->timeout_task = loop().schedule(delay, forSession([](WebRTCPeer& self) {
    // The advice is decided before the teardown, while the flag and the reports still hold.
    self.fail(self.session_->isAccepted() ? self.directFailureText(status::timed_out) : std::string(status::timed_out));
  }));
}

void WebRTCPeer::checkNetwork() {
  KV_ASSERT_MAIN_THREAD();
  // Flags the previous check so its late report is ignored, even when no new check can be started.
  if (network_check_cancelled_) *network_check_cancelled_ = true;
  if (!services_.network_check) return;
  auto cancelled = std::make_shared<bool>(false);
  network_check_cancelled_ = cancelled;
  services_.network_check(2.0, [weak = weak_from_this(), cancelled](signalling::NetworkReport report) {
    const auto self = weak.lock();
    // Reports from a destroyed peer or a superseded check are dropped.
    if (!self || *cancelled) return;
    self->local_network_ = report;
    // The report is offered together with the current epoch, which is empty before approval.
    self->session_->reports.offer(self->local_network_, self->session_->epoch);
    if (const auto handler = self->on_network) handler(self->network_diagnosis());
  });
}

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
  // The invitation and reachability are copied into the callback because the identity may only
  // arrive after connect has returned.
  withIdentity([invitation, lan_reachable](WebRTCPeer& self, const signalling::Ed25519PrivateKey& identity) {
    self.reachHost(identity, invitation, lan_reachable);
  });
}

void WebRTCPeer::reachHost(const signalling::Ed25519PrivateKey& identity, const core::PairingInvitation& invitation,
                           std::optional<bool> lan_reachable) {
  session_->pairing.keepIdentity(identity);
  // The invitation is kept before any transport is made, so the host's hello and the fallback find
  // it.
  session_->remote_invitation = invitation;
  checkNetwork();

  // An unknown reachability counts as reachable; only an explicit false goes straight to the
  // relay.
  if (!lan_reachable.value_or(true)) return connectThroughRelay(invitation);
  PendingTransport connection = services_.network->connectLocal(invitation.host, invitation.port);
  // A refused transport is never started, and then no fallback is scheduled and no status is
  // shown.
  if (!adopt(connection.transport, invitation, /*is_relay=*/false)) return;
  connection.start();
  // After 2.5 s the relay is tried only if pairing is unverified, the adopted transport is still
  // the local one and the invitation is still held.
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
  // A hello on the host, or before an invitation was kept, is treated as an authentication
  // failure.
  if (is_host_ || !s.remote_invitation) throw TransportError::authentication();
  // Checked again because the invitation may have expired since reachHost ran.
  s.remote_invitation->validate(loop().now());
  sendWire(s.pairing.answerHostHello(message, PairingChannel::hostIdentityOf(*s.remote_invitation)));
  // The timeout follows the invitation's remaining time, never less than 1 s after
  // armConnectionTimeout's clamp.
  armConnectionTimeout(secondsLeft(*s.remote_invitation, /*at_most_120=*/true));
  emitState(status::waiting_for_approval);
}

}  // namespace kv::peer
