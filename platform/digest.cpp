#include "platform/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kv::platform {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

// SHA-256 only fails when the library cannot allocate or is broken; neither is a condition a
// caller could recover from, and the helpers are specified as infallible.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 computation failed");
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  check(EVP_DigestUpdate(context_->ctx, data, size));
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length));
  if (length != kDigestSize) throw std::runtime_error("SHA-256 gave a digest of the wrong size");
  check(EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr));
  return digest;
}

Sha256::Digest Sha256::of(const Bytes& data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

Bytes utf8Data(std::string_view text) { return Bytes(text.begin(), text.end()); }

void updateSHA256(Sha256& hash, const Bytes& data) { hash.update(data); }

std::vector<std::string> sha256HexPairs(const Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> pairs;
  pairs.reserve(digest.size());
  for (const std::uint8_t byte : digest) pairs.push_back({kHex[byte >> 4], kHex[byte & 0xF]});
  return pairs;
}

}  // namespace kv::platform
