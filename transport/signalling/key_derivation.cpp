#include "transport/signalling/key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "platform/digest.h"
#include "transport/signalling/crypto_error.h"

namespace kv::signalling {
namespace {

// HMAC() takes a non-null key pointer even for an empty key.
const std::uint8_t* keyPointer(const Bytes& key) {
  static const std::uint8_t kEmpty = 0;
  return key.empty() ? &kEmpty : key.data();
}

}  // namespace

Bytes hmacSha256(const Bytes& key, const Bytes& message) {
  Bytes mac(32);
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), keyPointer(key), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
            &length) ||
      length != mac.size())
    throwUnderlyingFailure("HMAC-SHA256 failed");
  return mac;
}

bool isValidHmacSha256(const Bytes& mac, const Bytes& key, const Bytes& message) {
  const Bytes expected = hmacSha256(key, message);
  if (mac.size() != expected.size()) return false;
  return CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) == 0;
}

Bytes hkdfSha256(const Bytes& input_key_material, const Bytes& salt, const Bytes& info, std::size_t length) {
  if (length == 0 || length > 255 * 32)
    throw CryptoError(CryptoError::Kind::incorrect_parameter_size, "HKDF-SHA256 gives 1 to 8160 bytes");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr),
                                                        EVP_KDF_free);
  if (!kdf) throwUnderlyingFailure("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) throwUnderlyingFailure("HKDF context could not be made");

  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the library only reads them.
  auto octets = [](const Bytes& b) { return const_cast<std::uint8_t*>(b.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(input_key_material), input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throwUnderlyingFailure("HKDF-SHA256 failed");
  return out;
}

Bytes sha256(const Bytes& data) {
  const auto digest = platform::Sha256::of(data);
  return Bytes(digest.begin(), digest.end());
}

}  // namespace kv::signalling
