#pragma once

// Sizes a virtual display for a viewer's screen.

#include <cstdint>
#include <optional>

#include "core/desktop_geometry.h"
#include "core/dynamic_display_state.h"

namespace kv::core {

struct DynamicDisplayPicker {
  DynamicDisplayPicker() = delete;

  // The smallest short side of a tablet-sized virtual display, and the short side from which a
  // viewer counts as a tablet when it does not say.
  static constexpr std::int64_t min_short_side = 600;

  // The virtual display's size in points for a viewer of viewer_width x viewer_height points:
  // its short side from `size` (scaled from a tablet's short side within 600..2000, fixed for a
  // phone), its long side from the viewer's aspect ratio, at most 3200; the viewer's
  // orientation kept; both sides even and at least 2. None for a side that is not finite or
  // below 100.
  static std::optional<IntSize> size(double viewer_width, double viewer_height, DynamicDisplaySize size,
                                     std::optional<bool> is_tablet);
};

}  // namespace kv::core
