#include "transport/backend/sign_in_values.h"

#include "platform/encoding.h"
#include "platform/digest.h"
#include "transport/backend/form_encoding.h"
#include "transport/backend/service_config.h"

namespace kv::backend {

std::string webRandomText(const RandomSource& random, std::size_t count) {
  auto bytes = random ? random(count) : std::nullopt;
  if (!bytes) bytes = platform::utf8Data(platform::Uuid::random().text());
  return platform::base64UrlEncode(*bytes);
}

std::string nativeRawNonce(const RandomSource& random) {
  const auto bytes = random ? random(32) : std::nullopt;
  return bytes ? platform::base64Encode(*bytes) : platform::Uuid::random().text();
}

std::string sha256Hex(std::string_view text) {
  const auto digest = platform::Sha256::of(platform::utf8Data(text));
  return platform::hexEncode(Bytes(digest.begin(), digest.end()));
}

std::string pkceChallenge(std::string_view verifier) {
  const auto digest = platform::Sha256::of(platform::utf8Data(verifier));
  return platform::base64UrlEncode(Bytes(digest.begin(), digest.end()));
}

std::string applePostBody(const std::string& id_token, const std::string& raw_nonce) {
  return formEncode({{"id_token", id_token},
                     {"providerId", std::string(ServiceConfig::kAppleProviderID)},
                     {"nonce", raw_nonce}});
}

std::string googlePostBody(const std::string& id_token) {
  return formEncode({{"id_token", id_token}, {"providerId", std::string(ServiceConfig::kGoogleProviderID)}});
}

}  // namespace kv::backend
