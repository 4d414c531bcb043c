#pragma once

// Where the shared display lies on the host's desktop. Both ends use these values: the host
// reports the geometry of what it captures, and input events name points on it.

#include <cstdint>

#include "core/wire_json.h"

namespace kv::core {

// A point. In the global desktop space it is in points; as the position of an input event both
// coordinates are normalised to 0..1 across the shared display.
struct DesktopPoint {
  double x = 0;
  double y = 0;

  // Doubles compare as numbers, so a NaN coordinate makes two points unequal.
  bool operator==(const DesktopPoint&) const = default;

  Json toJson() const;
  static DesktopPoint fromJson(const Json& json);  // throws JsonError
};

// A rectangle of the global desktop space, in points.
struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const DesktopRect&) const = default;

  Json toJson() const;
  static DesktopRect fromJson(const Json& json);  // throws JsonError
};

// The geometry of the display being shared.
struct DisplayGeometry {
  std::uint32_t display_id = 0;  // the system's identifier of the display
  DesktopRect logical_bounds;    // in points of the global desktop space
  std::int64_t pixel_width = 0;
  std::int64_t pixel_height = 0;
  double scale = 0;  // pixels per point, as the host session reports it
  // Raised by the host session at every geometry change. Input events carry the revision they
  // were aimed at, so input meant for an older layout can be told apart.
  std::uint64_t revision = 0;

  // Whether a viewer can show it: both pixel sizes within 1...16,384 and a positive, finite
  // scale. The bounds and the revision are not checked.
  bool isValid() const;

  bool operator==(const DisplayGeometry&) const = default;

  Json toJson() const;
  static DisplayGeometry fromJson(const Json& json);  // throws JsonError
};

// A size in whole units (pixels or points, as the function returning it says).
struct IntSize {
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const IntSize&) const = default;
};

}  // namespace kv::core
