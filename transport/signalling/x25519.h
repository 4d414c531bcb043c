#pragma once

// X25519 key agreement (RFC 7748): the fresh per-handshake keys that give the shared secret.

#include <openssl/types.h>

#include <cstddef>
#include <memory>

#include "platform/bytes.h"

namespace kv::signalling {

class X25519PrivateKey {
 public:
  static constexpr std::size_t kRawSize = 32;

  static X25519PrivateKey generate();
  // The 32-byte scalar; another size throws CryptoError(incorrect_key_size).
  static X25519PrivateKey fromRaw(const Bytes& scalar);

  Bytes raw() const;
  // The 32-byte public key.
  const Bytes& publicKey() const { return public_key_; }

  // The 32-byte shared secret with the peer's raw public key. A peer key of the wrong size
  // throws CryptoError(incorrect_key_size); a low-order point (all-zero secret) throws
  // CryptoError(underlying_failure).
  Bytes sharedSecret(const Bytes& peer_public_key) const;

 private:
  X25519PrivateKey(std::shared_ptr<EVP_PKEY> key, Bytes public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}
  static X25519PrivateKey fromKey(EVP_PKEY* key);

  std::shared_ptr<EVP_PKEY> key_;
  Bytes public_key_;
};

}  // namespace kv::signalling
