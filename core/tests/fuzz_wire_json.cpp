#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto j = kv::core::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)kv::core::encodeSortedKeysJSON(j);
  } catch (const kv::core::JsonError&) {
  }
  return 0;
}
