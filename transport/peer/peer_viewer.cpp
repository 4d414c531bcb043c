// The viewer's side: reaching a host from its invitation, falling back to the relay, and
// answering the host's hello.

#include <utility>

#include "platform/encoding.h"
#include "platform/main_thread.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::TransportError;
using signalling::WireMessage;

constexpr double kLanFallbackDelay = 2.5;
constexpr double kRelayAttemptTimeout = 20;

}  // namespace

void WebRTCPeer::connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_) throw TransportError::unavailable();
  // Nothing changes until the invitation has passed every check: a bad one leaves a running
  // session alone.
  invitation.validate(loop().now());
  const auto host_key = platform::base64Decode(invitation.host_public_key);
  if (!host_key || host_key->size() != signalling::Ed25519PublicKey::kRawSize) throw TransportError::malformed();
  if (invitation.port == 0) throw TransportError::malformed();
  (void)signalling::Ed25519PublicKey::fromRaw(*host_key);

  disconnect();
  identity_ = signalling::loadOrCreateIdentityKey(*services_.secret_store);
  remote_invitation_ = invitation;
  checkNetwork();

  if (lan_reachable.value_or(true)) {
    PendingTransport connection = services_.network->connectLocal(invitation.host, invitation.port);
    if (!adoptLocalConnection(connection, invitation)) return;
    connection.start();
    lan_fallback_task_ = loop().schedule(kLanFallbackDelay, [weak = weak_from_this(), generation = generation_] {
      const auto self = weak.lock();
      if (!self || self->generation_ != generation) return;
      self->lanFallbackElapsed();
    });
    emitState(status::connecting_local);
  } else {
    connectThroughRelay(invitation);
  }
}

void WebRTCPeer::lanFallbackElapsed() {
  if (handshake_verified_ || !signaling_ || is_relay_signaling_ || !remote_invitation_) return;
  const core::PairingInvitation invitation = *remote_invitation_;
  connectThroughRelay(invitation);
}

void WebRTCPeer::connectThroughRelay(const core::PairingInvitation& invitation) {
  if (is_host_) return;
  const auto key = core::invitationTokenBytes(invitation.token);
  if (!key) return;
  lan_fallback_task_.cancel();
  PendingTransport relay = services_.network->joinRelay(*key, "client");
  if (!adoptRelayConnection(relay, invitation)) return;
  relay.start();
  armConnectionTimeout(kRelayAttemptTimeout);
  emitState(status::connecting_relay);
}

void WebRTCPeer::handleHostHello(const WireMessage& message) {
  if (is_host_ || secure_channel_ || !message.hello || !remote_invitation_ || !handshake_) {
    throw TransportError::authentication();
  }
  const auto host_key = platform::base64Decode(remote_invitation_->host_public_key);
  if (!host_key) throw TransportError::authentication();
  remote_invitation_->validate(loop().now());

  signalling::PairingHandshake updated = *handshake_;
  const signalling::SignedHello answer = updated.answerHostHello(*message.hello, *host_key);
  const signalling::SecureSignaling channel = updated.deriveSecureSignaling(
      message.hello->hello.ephemeral, message.hello->hello, answer.hello, /*is_host=*/false);
  secure_channel_ = channel;
  handshake_ = std::move(updated);
  handshake_verified_ = true;
  peer_name_ = message.hello->hello.name;

  sendWireMessage(WireMessage{WireMessage::kind_client_hello, answer, std::nullopt});
  armConnectionTimeout(secondsLeft(*remote_invitation_, /*at_most_120=*/true));
  emitState(status::waiting_for_approval);
}

}  // namespace kv::peer
