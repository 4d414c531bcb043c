#pragma once

// Chooses the existing display mode that best fits a viewer's screen.

#include <optional>
#include <vector>

#include "core/display_mode_option.h"

namespace kv::core {

struct DisplayModePicker {
  DisplayModePicker() = delete;

  // Only HiDPI modes are considered when there are any. Each candidate is scored by how far
  // its aspect lies from the viewer's long-to-short ratio (weighted 4) plus how far its height
  // in points lies from 2.2 times the viewer's short side, both as |ln| of the ratio; the
  // lowest score wins and ties keep the earlier mode. None for no candidate or a viewer side
  // that is not positive.
  static std::optional<DisplayModeOption> bestMatch(double viewer_width, double viewer_height,
                                                    const std::vector<DisplayModeOption>& modes);
};

}  // namespace kv::core
