/*
 * Carries out the pairing steps by copying then committing. Each step copies the handshake or
 * secure channel and runs the signalling call on the copy. The copy is stored back only after that
 * call returns, so a step that throws leaves the stored state as it was. Outgoing wire messages
 * are the text encodeWireMessage produces, carried as raw bytes. read() decodes that text, passes
 * hellos through untouched and opens sealed envelopes with the stored channel.
 */
#include "transport/peer/pairing_channel.h"

#include <string_view>
#include <utility>

#include "platform/encoding.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::TransportError;
using signalling::WireMessage;

// Views the bytes as characters without copying; the view lives only as long as `bytes`, so each
// caller decodes it at once.
std::string_view textOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Bytes PairingChannel::keepIdentity(signalling::Ed25519PrivateKey identity) {
  identity_ = std::move(identity);
  return identity_->publicKey().raw();
}

void PairingChannel::begin(const Bytes& token, const std::string& device_name) {
  // After settle() drops the key, begin throws until keepIdentity runs again.
  if (!identity_) throw TransportError::authentication();
  handshake_.emplace(*identity_, token, device_name);
}

Bytes PairingChannel::encode(const WireMessage& message) { return bytesOf(signalling::encodeWireMessage(message)); }

Bytes PairingChannel::hostHello() {
  if (!handshake_) throw TransportError::authentication();
  // The stored handshake records the hello only if makeHostHello returns.
  signalling::PairingHandshake updated = *handshake_;
  const WireMessage message{WireMessage::kind_host_hello, updated.makeHostHello(), std::nullopt};
  handshake_ = std::move(updated);
  return encode(message);
}

void PairingChannel::acceptClientHello(const WireMessage& message) {
  // Refused when already verified, when the message carries no hello, when our hello never went
  // out, or when a client hello was already taken, so a second answer cannot reopen the channel.
  if (verified_ || !message.hello || !handshake_ || !handshake_->host_hello() || handshake_->client_hello()) {
    throw TransportError::authentication();
  }
  signalling::PairingHandshake updated = *handshake_;
  signalling::SecureSignaling channel = updated.acceptClientHello(*message.hello);
  secure_ = std::move(channel);
  // The channel, handshake, flag and name are committed only once acceptClientHello has returned.
  handshake_ = std::move(updated);
  verified_ = true;
  peer_name_ = message.hello->hello.name;
}

Bytes PairingChannel::answerHostHello(const WireMessage& message, const Bytes& host_identity) {
  // A viewer already holding a secure channel refuses another host hello; unlike the host path, it
  // needs no earlier hello of its own.
  if (secure_ || !message.hello || !handshake_) throw TransportError::authentication();
  signalling::PairingHandshake updated = *handshake_;
  const signalling::SignedHello answer = updated.answerHostHello(*message.hello, host_identity);
  signalling::SecureSignaling channel = updated.deriveSecureSignaling(message.hello->hello.ephemeral,
                                                                      message.hello->hello, answer.hello,
                                                                      /*is_host=*/false);
  secure_ = std::move(channel);
  handshake_ = std::move(updated);
  verified_ = true;
  peer_name_ = message.hello->hello.name;
  return encode(WireMessage{WireMessage::kind_client_hello, answer, std::nullopt});
}

Bytes PairingChannel::hostIdentityOf(const core::PairingInvitation& invitation) {
  const auto key = platform::base64Decode(invitation.host_public_key);
  // The key must decode and have exactly the raw size; fromRaw runs only so that a key it refuses
  // throws here, and its result is not kept.
  if (!key || key->size() != signalling::Ed25519PublicKey::kRawSize) throw TransportError::malformed();
  (void)signalling::Ed25519PublicKey::fromRaw(*key);
  return *key;
}

void PairingChannel::seal(const signalling::SignalPacket& packet, const std::function<void(const Bytes&)>& send) {
  if (!secure_) throw TransportError::authentication();
  signalling::SecureSignaling advanced = *secure_;
  const WireMessage message{WireMessage::kind_secure, std::nullopt,
                            advanced.seal(bytesOf(signalling::encodeSignalPacket(packet)))};
  send(encode(message));
  // Storing `advanced` only after `send` returns is what leaves the sequence number unused when
  // `send` throws.
  secure_ = std::move(advanced);
}

PairingChannel::Received PairingChannel::read(const Bytes& frame) {
  Received received{signalling::decodeWireMessage(textOf(frame)), std::nullopt};
  const std::string& kind = received.message.kind;
  // Hellos go back to the owner as they are, for acceptClientHello or answerHostHello; `signal`
  // stays empty.
  if (kind == WireMessage::kind_host_hello || kind == WireMessage::kind_client_hello) return received;
  if (kind != WireMessage::kind_secure) throw TransportError::malformed();
  if (!received.message.envelope || !secure_) throw TransportError::authentication();
  signalling::SecureSignaling channel = *secure_;
  const Bytes plaintext = channel.open(*received.message.envelope);
  // The channel is stored before the plaintext is decoded, so a plaintext that fails to decode has
  // still used up its sequence number.
  secure_ = std::move(channel);
  received.signal = signalling::decodeSignalPacket(textOf(plaintext));
  return received;
}

}  // namespace kv::peer
