// Hex strings of record files are decoded on the next launch from whatever the file holds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quenda/crashnest/qcr_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::quenda;
  const std::string hex(reinterpret_cast<const char*>(data), size);
  const auto decoded = QCRFileHexDecodeString(hex);
  // What decodes encodes back to the lowercase form of the prefix it came from.
  if (decoded) {
    const std::string again = QCRFileHexEncodeString(*decoded);
    if (again.size() > hex.size()) __builtin_trap();
    for (std::size_t i = 0; i < again.size(); ++i) {
      const char c = hex[i];
      const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
      if (again[i] != lower) __builtin_trap();
    }
  }
  return 0;
}
