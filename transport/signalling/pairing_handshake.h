#pragma once

// The pairing handshake: one signed, token-authenticated hello each way, bound into one
// transcript, then X25519 + HKDF-SHA256 giving one key per direction.
//
// Host:   makeHostHello() → send; on the client hello, acceptClientHello() → SecureSignaling.
// Viewer: answerHostHello(host hello, invitation key) → send; deriveSecureSignaling(...).
//
// Protocol checks fail with TransportError(authentication); failures of the primitives
// (CryptoError), of the JSON writer (core::JsonError) and of the random source are passed on.
// A handshake is used from one thread and never reused for another connection attempt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/handshake_hello.h"
#include "transport/signalling/secure_signaling.h"
#include "transport/signalling/x25519.h"

namespace kv::signalling {

inline constexpr std::string_view kTranscriptLabel = "Kestrelvane authenticated host v1";
inline constexpr std::size_t kTokenSize = 32;
inline constexpr std::size_t kNonceSize = 32;

// The canonical bytes of a hello: the sorted-keys wire JSON of its field values.
Bytes canonicalHelloJson(const HandshakeHello& hello);

// label ‖ 0x00 ‖ J(host): what the host hello is signed and authenticated over.
Bytes handshakeTranscript(const HandshakeHello& host);
// label ‖ 0x00 ‖ J(host) ‖ 0x00 "client" 0x00 ‖ J(client): what the client hello is signed and
// authenticated over, and what the channel keys are bound to.
Bytes handshakeTranscript(const HandshakeHello& host, const HandshakeHello& client);

class PairingHandshake {
 public:
  // Source of hello nonces (count → bytes); secureRandomData unless a test fixes them.
  using RandomSource = std::function<Bytes(std::int64_t count)>;

  // `token`: the 32 bytes of the invitation token; `name`: this device's display name.
  // A fresh X25519 key is made for this attempt.
  PairingHandshake(Ed25519PrivateKey identity, Bytes token, std::string name);
  // With a given ephemeral key and nonce source (test vectors).
  PairingHandshake(Ed25519PrivateKey identity, X25519PrivateKey ephemeral, Bytes token, std::string name,
                   RandomSource random);

  // Host: builds, stores and signs the host hello. Refused when the token is not 32 bytes or
  // a host hello already exists.
  SignedHello makeHostHello();

  // Viewer: checks the host hello against the invitation's 32-byte identity key, then builds,
  // stores and signs the client hello. Nothing is stored unless every check passes.
  SignedHello answerHostHello(const SignedHello& received, const Bytes& expected_identity);

  // Host: checks the client hello against our stored host hello, stores it and derives the
  // channel. Refused unless our host hello exists and no client hello has been accepted yet.
  SecureSignaling acceptClientHello(const SignedHello& received);

  // Checks a received hello against a transcript and the expected role, in a fixed order
  // (shape, then HMAC, then signature). Changes nothing.
  void verify(const SignedHello& received, const Bytes& transcript, std::string_view role) const;

  // Signs `hello` over `transcript` with our identity, authenticates it with the token.
  SignedHello sign(const HandshakeHello& hello, const Bytes& transcript) const;

  // The channel keys from our ephemeral key and the peer's, bound to the full transcript.
  SecureSignaling deriveSecureSignaling(const Bytes& peer_ephemeral, const HandshakeHello& host,
                                        const HandshakeHello& client, bool is_host) const;

  const Ed25519PrivateKey& identity() const { return identity_; }
  const X25519PrivateKey& ephemeral() const { return ephemeral_; }
  const Bytes& token() const { return token_; }
  const std::string& name() const { return name_; }
  const std::optional<HandshakeHello>& host_hello() const { return host_hello_; }
  const std::optional<HandshakeHello>& client_hello() const { return client_hello_; }

 private:
  HandshakeHello ownHello(const char* role) const;

  Ed25519PrivateKey identity_;
  X25519PrivateKey ephemeral_;
  Bytes token_;
  std::string name_;
  RandomSource random_;
  std::optional<HandshakeHello> host_hello_;
  std::optional<HandshakeHello> client_hello_;
};

}  // namespace kv::signalling
