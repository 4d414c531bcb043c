#pragma once

// Ed25519 signing keys (RFC 8032): the device identity that signs pairing hellos.

#include <openssl/types.h>

#include <cstddef>
#include <memory>

#include "platform/bytes.h"

namespace kv::signalling {

class Ed25519PublicKey {
 public:
  static constexpr std::size_t kRawSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // Any 32 bytes load (points are checked when verifying); another size throws
  // CryptoError(incorrect_key_size).
  static Ed25519PublicKey fromRaw(const Bytes& raw);

  const Bytes& raw() const { return raw_; }
  // False for a wrong-size signature or one that does not verify; never throws for bad input.
  bool isValidSignature(const Bytes& signature, const Bytes& message) const;

 private:
  explicit Ed25519PublicKey(Bytes raw, std::shared_ptr<EVP_PKEY> key) : raw_(std::move(raw)), key_(std::move(key)) {}
  Bytes raw_;
  std::shared_ptr<EVP_PKEY> key_;
};

class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kRawSize = 32;

  static Ed25519PrivateKey generate();
  // The 32-byte secret seed; another size throws CryptoError(incorrect_key_size).
  static Ed25519PrivateKey fromRaw(const Bytes& seed);

  // The 32-byte secret seed, the form the identity item stores.
  Bytes raw() const;
  const Ed25519PublicKey& publicKey() const { return public_key_; }
  // A 64-byte signature (deterministic for a given key and message).
  Bytes sign(const Bytes& message) const;

 private:
  Ed25519PrivateKey(std::shared_ptr<EVP_PKEY> key, Ed25519PublicKey public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}
  static Ed25519PrivateKey fromKey(std::shared_ptr<EVP_PKEY> key);

  std::shared_ptr<EVP_PKEY> key_;
  Ed25519PublicKey public_key_;
};

}  // namespace kv::signalling
