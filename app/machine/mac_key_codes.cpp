#include "app/machine/mac_key_codes.h"

#include <algorithm>
#include <iterator>

#include "app/machine/injected_event.h"

namespace kv::machine {
namespace {

// Function keys, help, home, end, page up and down, forward delete.
constexpr std::uint16_t kSecondaryFunctionKeys[] = {64,  79,  80,  90,  96,  97,  98,  99,  100, 101, 103, 105, 106,
                                                    107, 109, 111, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122};
// Keypad keys.
constexpr std::uint16_t kNumericPadKeys[] = {65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};

template <std::size_t N>
bool contains(const std::uint16_t (&keys)[N], std::uint16_t key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

}  // namespace

std::uint64_t keyFlags(std::uint16_t key_code) {
  if (key_code < 64 || key_code > 126) return 0;
  if (key_code >= 123) return modifier_flag::secondary_fn | modifier_flag::numeric_pad;  // arrows
  if (contains(kSecondaryFunctionKeys, key_code)) return modifier_flag::secondary_fn;
  if (contains(kNumericPadKeys, key_code)) return modifier_flag::numeric_pad;
  return 0;
}

}  // namespace kv::machine
