#include "transport/signalling/identity_code.h"

#include "platform/digest.h"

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

}  // namespace kv::signalling
