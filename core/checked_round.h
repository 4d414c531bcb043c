#pragma once

// Turning a computed Double into an integer. A plain cast of a NaN, an infinity or a value
// outside the integer's range is undefined behaviour, so every such conversion goes through
// here and the caller decides what an unrepresentable value means.

#include <cmath>
#include <cstdint>
#include <optional>

namespace kv::core {

// True when the value, truncated toward zero, fits a signed 64-bit integer.
constexpr bool fitsInt64(double value) {
  // -2^63 is exact in a double; 2^63 is the first value that no longer fits.
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;  // false for NaN
}

// Rounds to the nearest integer, halves away from zero; none when the result does not fit.
inline std::optional<std::int64_t> roundedToInt64(double value) {
  const double r = std::round(value);
  if (!fitsInt64(r)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// Truncates toward zero; none when the result does not fit.
inline std::optional<std::int64_t> truncatedToInt64(double value) {
  const double t = std::trunc(value);
  if (!fitsInt64(t)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace kv::core
