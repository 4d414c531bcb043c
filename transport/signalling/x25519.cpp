/*
 * Wraps OpenSSL X25519 keys. generate() and fromRaw() both pass a new EVP_PKEY to fromKey, which
 * takes ownership and caches the raw public key, so publicKey() makes no OpenSSL call. The key
 * sits in a shared_ptr, so copies of an X25519PrivateKey share one EVP_PKEY.
 */
#include "transport/signalling/x25519.h"

#include <openssl/evp.h>

#include "transport/signalling/crypto_error.h"

namespace kv::signalling {
namespace {

// Frees the derive context on every exit path, including the throws in sharedSecret.
struct PkeyContext {
  EVP_PKEY_CTX* ctx;
  ~PkeyContext() { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

X25519PrivateKey X25519PrivateKey::fromKey(EVP_PKEY* raw_key) {
  // A null key from either OpenSSL constructor is reported here, before any ownership is taken.
  if (!raw_key) throwUnderlyingFailure("X25519 key could not be made");
  // Ownership is taken at once so that the throw below still frees the key.
  std::shared_ptr<EVP_PKEY> key(raw_key, EVP_PKEY_free);
  Bytes public_key(kRawSize);
  std::size_t length = public_key.size();
  // OpenSSL writes the real length back, so the check after the call catches a short read.
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != kRawSize)
    throwUnderlyingFailure("X25519 public key could not be read");
  return X25519PrivateKey(std::move(key), std::move(public_key));
}

X25519PrivateKey X25519PrivateKey::generate() { return fromKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")); }

X25519PrivateKey X25519PrivateKey::fromRaw(const Bytes& scalar) {
  if (scalar.size() != kRawSize)
    throw CryptoError(CryptoError::Kind::incorrect_key_size, "an X25519 private key has 32 bytes");
  return fromKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
}

Bytes X25519PrivateKey::raw() const {
  Bytes raw(kRawSize);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) != 1 || length != kRawSize)
    throwUnderlyingFailure("X25519 private key could not be read");
  return raw;
}

Bytes X25519PrivateKey::sharedSecret(const Bytes& peer_public_key) const {
  if (peer_public_key.size() != kRawSize)
    throw CryptoError(CryptoError::Kind::incorrect_key_size, "an X25519 public key has 32 bytes");
  // The unique_ptr frees the loaded peer key whether the derive succeeds or throws.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()),
      EVP_PKEY_free);
  if (!peer) throwUnderlyingFailure("X25519 public key could not be loaded");
  PkeyContext derive{EVP_PKEY_CTX_new(key_.get(), nullptr)};
  Bytes secret(kRawSize);
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result (a low-order peer point) in the derive step.
  if (!derive.ctx || EVP_PKEY_derive_init(derive.ctx) != 1 || EVP_PKEY_derive_set_peer(derive.ctx, peer.get()) != 1 ||
      EVP_PKEY_derive(derive.ctx, secret.data(), &length) != 1 || length != kRawSize)
    throwUnderlyingFailure("X25519 key agreement failed");
  return secret;
}

}  // namespace kv::signalling
