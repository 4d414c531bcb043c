#pragma once

// One display mode of the shared display, as the host offers it to the viewer.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/wire_json.h"

namespace kv::core {

struct DisplayModeOption {
  std::int32_t id = 0;  // the system's identifier of the mode on its display
  std::int64_t width = 0;  // in points
  std::int64_t height = 0;
  std::int64_t pixel_width = 0;
  std::int64_t pixel_height = 0;
  double refresh_hz = 0;  // 0 is allowed: some panels report no rate

  // More pixels than points across.
  bool is_hidpi() const { return width < pixel_width; }
  // Width over height in points; 0 when the height is not positive.
  double aspect() const;
  // Sizes and rate within what any real display can offer, so a corrupted or hostile list
  // cannot reach the mode switch: 320..16384 x 200..16384 points, pixels at least the points
  // and at most 32768 per side, a finite rate of 0..1000 Hz (bounds inclusive).
  bool isValid() const;

  bool operator==(const DisplayModeOption&) const = default;

  Json toJson() const;
  static DisplayModeOption fromJson(const Json& json);  // throws JsonError
};

}  // namespace kv::core

template <>
struct std::hash<kv::core::DisplayModeOption> {
  std::size_t operator()(const kv::core::DisplayModeOption& mode) const noexcept;
};
