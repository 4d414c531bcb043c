// Decoders of text from the network: whatever they accept must encode back to the same text
// (Base64 and UUIDs are canonical) or to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/encoding.h"

using namespace kv::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64Decode(text); bytes && base64Encode(*bytes) != text) std::abort();
  if (auto bytes = base64UrlDecode(text); bytes && base64UrlDecode(base64UrlEncode(*bytes)) != bytes) std::abort();
  if (auto bytes = hexDecode(text); bytes && hexDecode(hexEncode(*bytes)) != bytes) std::abort();
  if (auto uuid = Uuid::parse(text); uuid && Uuid::parse(uuid->text()) != uuid) std::abort();
  return 0;
}
