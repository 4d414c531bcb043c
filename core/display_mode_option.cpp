/*
 * Implements the derived values, the bounds check, the JSON round trip and the hash of one display
 * mode. The hash folds in every field that the defaulted equality compares, so equal modes always
 * hash alike.
 */
#include "core/display_mode_option.h"

#include <cmath>

#include "core/hash_combine.h"

namespace kv::core {

double DisplayModeOption::aspect() const {
  // Guards the division: a 1920 x 0 mode gives 0 rather than infinity, and a negative height gives
  // 0 rather than a negative ratio.
  if (height <= 0) return 0;
  return static_cast<double>(width) / static_cast<double>(height);
}

bool DisplayModeOption::isValid() const {
  // For example, 1440 x 900 points at 2880 x 1800 pixels passes, but 1440 x 900 points at 1280 x
  // 800 pixels fails. A rate of 0 passes, while a NaN or infinite rate fails.
  return width >= 320 && width <= 16384 &&                        //
         height >= 200 && height <= 16384 &&                      //
         pixel_width >= width && pixel_width <= 32768 &&          //
         pixel_height >= height && pixel_height <= 32768 &&       //
         std::isfinite(refresh_hz) && refresh_hz >= 0 && refresh_hz <= 1000;
}

Json DisplayModeOption::toJson() const {
  return JsonObjectWriter()
      .field("id", id)
      .field("width", width)
      .field("height", height)
      .field("pixel_width", pixel_width)
      .field("pixel_height", pixel_height)
      .field("refresh_hz", refresh_hz)
      .take();
}

DisplayModeOption DisplayModeOption::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // The braced values fill the members in declaration order, so reordering the struct's members
  // would silently swap them. The first missing or mistyped key throws.
  return {r.required<std::int32_t>("id"),           r.required<std::int64_t>("width"),
          r.required<std::int64_t>("height"),       r.required<std::int64_t>("pixel_width"),
          r.required<std::int64_t>("pixel_height"), r.required<double>("refresh_hz")};
}

}  // namespace kv::core

std::size_t std::hash<kv::core::DisplayModeOption>::operator()(const kv::core::DisplayModeOption& mode) const noexcept {
  // +0 and -0 compare equal, so they must hash alike.
  const double refresh = mode.refresh_hz == 0 ? 0.0 : mode.refresh_hz;
  std::size_t seed = 0;
  // Each fold mixes in the running seed, so the result depends on the order of these calls.
  kv::core::hashCombine(seed, mode.id);
  kv::core::hashCombine(seed, mode.width);
  kv::core::hashCombine(seed, mode.height);
  kv::core::hashCombine(seed, mode.pixel_width);
  kv::core::hashCombine(seed, mode.pixel_height);
  kv::core::hashCombine(seed, refresh);
  return seed;
}
