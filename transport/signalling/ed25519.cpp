/*
 * Wraps OpenSSL EVP_PKEY Ed25519 keys. Public keys come from 32 raw bytes; private keys come from
 * a 32-byte seed or are generated, and each derives and carries its public key. Keys live in a
 * shared_ptr with EVP_PKEY_free as its deleter, so copies share one OpenSSL key. Signing and
 * verifying use a one-shot digest context with no digest named, as Ed25519 requires.
 */
#include "transport/signalling/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "transport/signalling/crypto_error.h"

namespace kv::signalling {
namespace {

std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) {
  // Every key-making path goes through here, so a null from OpenSSL becomes a CryptoError rather
  // than an empty key.
  if (!key) throw CryptoError(CryptoError::Kind::underlying_failure, "Ed25519 key could not be made");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

Bytes rawPublic(EVP_PKEY* key) {
  Bytes raw(Ed25519PublicKey::kRawSize);
  std::size_t length = raw.size();
  // length goes in as the buffer size and comes back as the written size; anything other than 32
  // counts as failure.
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
    throw CryptoError(CryptoError::Kind::underlying_failure, "Ed25519 public key could not be read");
  return raw;
}

struct MdContext {
  // The destructor frees the context on every return path. ctx may be null, so each user checks
  // it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Ed25519PublicKey Ed25519PublicKey::fromRaw(const Bytes& raw) {
  if (raw.size() != kRawSize)
    throw CryptoError(CryptoError::Kind::incorrect_key_size, "an Ed25519 public key has 32 bytes");
  auto key = owned(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  return Ed25519PublicKey(raw, std::move(key));
}

bool Ed25519PublicKey::isValidSignature(const Bytes& signature, const Bytes& message) const {
  // A wrong-size or unverifiable signature returns false rather than throwing, so bad input simply
  // reads as invalid.
  if (signature.size() != kSignatureSize) return false;
  MdContext md;
  if (!md.ctx) return false;
  if (EVP_DigestVerifyInit(md.ctx, nullptr, nullptr, nullptr, key_.get()) != 1) return false;
  return EVP_DigestVerify(md.ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Ed25519PrivateKey Ed25519PrivateKey::fromKey(std::shared_ptr<EVP_PKEY> key) {
  // The public key is extracted from the private key and re-parsed through fromRaw, which checks
  // its 32-byte size.
  auto public_raw = rawPublic(key.get());
  auto public_key = Ed25519PublicKey::fromRaw(public_raw);
  return Ed25519PrivateKey(std::move(key), std::move(public_key));
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  return fromKey(owned(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
}

Ed25519PrivateKey Ed25519PrivateKey::fromRaw(const Bytes& seed) {
  if (seed.size() != kRawSize)
    throw CryptoError(CryptoError::Kind::incorrect_key_size, "an Ed25519 private key has 32 bytes");
  return fromKey(owned(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
}

Bytes Ed25519PrivateKey::raw() const {
  Bytes raw(kRawSize);
  std::size_t length = raw.size();
  // Returns the 32-byte seed, the same form fromRaw accepts, so raw() and fromRaw round-trip a
  // stored identity.
  if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &length) != 1 || length != raw.size())
    throw CryptoError(CryptoError::Kind::underlying_failure, "Ed25519 private key could not be read");
  return raw;
}

Bytes Ed25519PrivateKey::sign(const Bytes& message) const {
  MdContext md;
  Bytes signature(Ed25519PublicKey::kSignatureSize);
  std::size_t length = signature.size();
  // Any failed step, including a missing context, throws. This differs from isValidSignature,
  // which only returns false.
  if (!md.ctx || EVP_DigestSignInit(md.ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.ctx, signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size())
    throw CryptoError(CryptoError::Kind::underlying_failure, "Ed25519 signing failed");
  return signature;
}

}  // namespace kv::signalling
