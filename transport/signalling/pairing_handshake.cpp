/*
 * Runs the two-message pairing exchange. The host signs a hello over a transcript of its own
 * canonical JSON; the viewer checks that hello, then signs its own over a transcript of both; the
 * host checks that one before deriving keys. Each hello carries an Ed25519 signature and a
 * token-keyed HMAC over the same transcript. The stored hellos enforce the call order: host_hello_
 * is set once, and acceptClientHello needs it with no client hello yet. The channel keys come from
 * the X25519 secret through HKDF, salted with the token and bound to the transcript hash.
 */
#include "transport/signalling/pairing_handshake.h"

#include <algorithm>

#include "core/wire_json.h"
#include "transport/signalling/key_derivation.h"
#include "transport/signalling/secure_random.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Copies exactly key.size() bytes from the front, so the input must hold at least that many; the
// callers pass 32-byte HKDF output.
SymmetricKey toKey(const Bytes& bytes) {
  SymmetricKey key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

}  // namespace

Bytes canonicalHelloJson(const HandshakeHello& hello) {
  // Always from the field values, never from received text: both ends must hash the same bytes.
  return bytesOf(core::encodeSortedKeysJSON(hello.toJson()));
}

Bytes handshakeTranscript(const HandshakeHello& host) {
  Bytes t;
  append(t, kTranscriptLabel);
  t.push_back(0x00);
  append(t, canonicalHelloJson(host));
  return t;
}

Bytes handshakeTranscript(const HandshakeHello& host, const HandshakeHello& client) {
  // Starts from the host-only transcript, so the client transcript extends exactly the bytes the
  // host hello was signed over.
  Bytes t = handshakeTranscript(host);
  t.push_back(0x00);
  append(t, std::string_view("client"));
  t.push_back(0x00);
  append(t, canonicalHelloJson(client));
  return t;
}

PairingHandshake::PairingHandshake(Ed25519PrivateKey identity, Bytes token, std::string name)
    : PairingHandshake(std::move(identity), X25519PrivateKey::generate(), std::move(token), std::move(name),
                       secureRandomData) {}

PairingHandshake::PairingHandshake(Ed25519PrivateKey identity, X25519PrivateKey ephemeral, Bytes token,
                                   std::string name, RandomSource random)
    : identity_(std::move(identity)),
      ephemeral_(std::move(ephemeral)),
      token_(std::move(token)),
      name_(std::move(name)),
      random_(random ? std::move(random) : RandomSource(secureRandomData)) {}

HandshakeHello PairingHandshake::ownHello(const char* role) const {
  HandshakeHello hello;
  hello.version = HandshakeHello::kVersion;
  hello.role = role;
  hello.name = name_;
  hello.identity = identity_.publicKey().raw();
  hello.ephemeral = ephemeral_.publicKey();
  hello.nonce = random_(static_cast<std::int64_t>(kNonceSize));
  // A source that returns the wrong count is refused here rather than producing a hello that
  // verify on the other side would reject for its nonce size.
  if (hello.nonce.size() != kNonceSize) throw TransportError::unavailable();
  return hello;
}

SignedHello PairingHandshake::sign(const HandshakeHello& hello, const Bytes& transcript) const {
  return SignedHello{hello, identity_.sign(transcript), hmacSha256(token_, transcript)};
}

SignedHello PairingHandshake::makeHostHello() {
  if (token_.size() != kTokenSize) throw TransportError::authentication();
  // A stored host hello means this object has already made or answered one, and each handshake
  // carries only one.
  if (host_hello_) throw TransportError::authentication();
  HandshakeHello hello = ownHello(HandshakeHello::kHostRole);
  const Bytes transcript = handshakeTranscript(hello);
  SignedHello signed_hello = sign(hello, transcript);
  // Stored only after signing, so a throw from sign leaves the handshake unchanged.
  host_hello_ = std::move(hello);
  return signed_hello;
}

SignedHello PairingHandshake::answerHostHello(const SignedHello& received, const Bytes& expected_identity) {
  if (token_.size() != kTokenSize) throw TransportError::authentication();
  if (host_hello_) throw TransportError::authentication();
  // A plain byte comparison against the invitation's key, done before verify, so a hello from
  // another identity fails without any HMAC or signature work.
  if (received.hello.identity != expected_identity) throw TransportError::authentication();
  verify(received, handshakeTranscript(received.hello), HandshakeHello::kHostRole);

  HandshakeHello ours = ownHello(HandshakeHello::kClientRole);
  const Bytes transcript = handshakeTranscript(received.hello, ours);
  SignedHello signed_hello = sign(ours, transcript);
  // Setting both hellos also makes acceptClientHello refuse on the viewer's object.
  host_hello_ = received.hello;
  client_hello_ = std::move(ours);
  return signed_hello;
}

SecureSignaling PairingHandshake::acceptClientHello(const SignedHello& received) {
  // On the host, makeHostHello has set only host_hello_; a second client hello, or a call before
  // makeHostHello, is refused.
  if (!host_hello_ || client_hello_) throw TransportError::authentication();
  verify(received, handshakeTranscript(*host_hello_, received.hello), HandshakeHello::kClientRole);
  // Derive before storing, so a failed key agreement leaves the handshake as it was.
  SecureSignaling channel = deriveSecureSignaling(received.hello.ephemeral, *host_hello_, received.hello, true);
  client_hello_ = received.hello;
  return channel;
}

void PairingHandshake::verify(const SignedHello& received, const Bytes& transcript, std::string_view role) const {
  const HandshakeHello& h = received.hello;
  if (h.version != HandshakeHello::kVersion) throw TransportError::authentication();
  if (h.role != role) throw TransportError::authentication();
  if (h.identity.size() != Ed25519PublicKey::kRawSize) throw TransportError::authentication();
  if (h.ephemeral.size() != X25519PrivateKey::kRawSize) throw TransportError::authentication();
  if (h.nonce.size() != kNonceSize) throw TransportError::authentication();
  // Only an upper bound: an empty name passes.
  if (h.name.size() > HandshakeHello::kMaxNameBytes) throw TransportError::authentication();
  if (received.signature.size() != Ed25519PublicKey::kSignatureSize) throw TransportError::authentication();
  // The token check comes before the signature: without the token nobody gets to make us
  // spend a signature verification, and a wrong token is told apart from a forged identity.
  if (!isValidHmacSha256(received.authentication, token_, transcript)) throw TransportError::authentication();
  // Built only after the size check above, so fromRaw always sees exactly kRawSize bytes.
  const auto key = Ed25519PublicKey::fromRaw(h.identity);
  if (!key.isValidSignature(received.signature, transcript)) throw TransportError::authentication();
}

SecureSignaling PairingHandshake::deriveSecureSignaling(const Bytes& peer_ephemeral, const HandshakeHello& host,
                                                        const HandshakeHello& client, bool is_host) const {
  // X25519 gives both sides the same secret, each combining its own private key with the peer's
  // public key.
  const Bytes shared = ephemeral_.sharedSecret(peer_ephemeral);
  const Bytes digest = sha256(handshakeTranscript(host, client));
  // Each info is the 32-byte SHA-256 digest followed by a 14-byte direction label, 46 bytes in
  // all, so the two keys differ.
  Bytes info_hc = digest;
  append(info_hc, std::string_view("host to client"));
  Bytes info_ch = digest;
  append(info_ch, std::string_view("client to host"));
  const SymmetricKey host_to_client = toKey(hkdfSha256(shared, token_, info_hc, 32));
  const SymmetricKey client_to_host = toKey(hkdfSha256(shared, token_, info_ch, 32));

  SecureSignaling channel;
  // The host sends with host_to_client and the viewer with client_to_host, so each side's send key
  // is the other's receive key.
  channel.send_key = is_host ? host_to_client : client_to_host;
  channel.receive_key = is_host ? client_to_host : host_to_client;
  // Both directions start counting at zero on a new channel.
  channel.send_sequence = 0;
  channel.receive_sequence = 0;
  return channel;
}

}  // namespace kv::signalling
