#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/desktop_geometry.h"

namespace kv::machine {

// The system pointer's look: an image in points with its hot spot. `pixels` holds
// width x height premultiplied ARGB values (0xAARRGGBB), row by row, at one pixel per point;
// it is empty when the image exists but its pixels cannot be read.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotspot_x = 0;
  int hotspot_y = 0;
  std::vector<std::uint32_t> pixels;

  bool operator==(const CursorImage&) const = default;
};

// Where the cursor watcher reads the system pointer. The X11 backend is CursorSourceX11; tests
// use FakeCursorSource. Called on one thread at a time (the watcher's sampling queue).
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The current pointer image; nothing when there is no cursor.
  virtual std::optional<CursorImage> currentCursor() = 0;
  // The pointer's location in global desktop points (origin top left); nothing when it cannot
  // be read.
  virtual std::optional<core::DesktopPoint> pointerLocation() = 0;
};

}  // namespace kv::machine
