#include "transport/signalling/identity_code.h"

#include <exception>

#include "platform/digest.h"
#include "platform/log.h"
#include "transport/signalling/device_identity.h"

namespace kv::signalling {

std::string IdentityCode::make(const Bytes& key) {
  const auto digest = platform::Sha256::of(key);
  // The first 60 bits, most significant first, as twelve 5-bit indices.
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
  std::string code;
  code.reserve(14);
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code += '-';
    code += kAlphabet[(bits >> (59 - 5 * i)) & 0x1F];
  }
  return code;
}

std::optional<std::string> IdentityCode::thisDevice(platform::SecretStore& store) {
  try {
    return make(loadOrCreateIdentityKey(store).publicKey().raw());
  } catch (const std::exception& e) {
    platform::logWarning("signalling", "this device's identity key could not be read: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace kv::signalling
