/*
 * Fuzzes the saved window placements: any text that decodes must encode and decode back to an
 * equal value, or the program traps.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/machine/window_corral.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = kv::machine::decodeSavedPlacements(text)) {
    // What was read must survive a round trip unchanged.
    const auto again = kv::machine::decodeSavedPlacements(kv::machine::encodeSavedPlacements(*decoded));
    if (!again || *again != *decoded) __builtin_trap();
  }
  return 0;
}
