// Reads arbitrary bytes as a defaults file; whatever decodes must encode and decode back to
// the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/defaults_file.h"
#include "platform/defaults_observers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = kv::platform::decodeDefaultsFile(text);
  if (!decoded) return 0;
  const auto again = kv::platform::decodeDefaultsFile(kv::platform::encodeDefaultsFile(*decoded));
  if (!again) std::abort();
  // The parser admits only UTF-8 text, so nothing is lost on the way back.
  if (!kv::platform::isSameDefaultsValue(kv::platform::DefaultsValue(*decoded), kv::platform::DefaultsValue(*again))) {
    std::abort();
  }
  return 0;
}
