#include "core/display_mode_picker.h"

#include <algorithm>
#include <cmath>

namespace kv::core {
namespace {

// A viewer held at arm's length reads comfortably when the host's height in points is about
// this many times the viewer's short side.
constexpr double kTargetHeightPerShortSide = 2.2;
// A wrong shape is far worse than a wrong size: it letterboxes the whole picture.
constexpr double kAspectWeight = 4;

}  // namespace

std::optional<DisplayModeOption> DisplayModePicker::bestMatch(double viewer_width, double viewer_height,
                                                              const std::vector<DisplayModeOption>& modes) {
  if (!(viewer_width > 0 && viewer_height > 0)) return std::nullopt;

  const bool any_hidpi = std::any_of(modes.begin(), modes.end(), [](const auto& m) { return m.is_hidpi(); });
  const double short_side = std::min(viewer_width, viewer_height);
  const double ratio = std::max(viewer_width, viewer_height) / short_side;
  const double target_height = kTargetHeightPerShortSide * short_side;

  // A mode with no height scores infinity, one with a negative size an unordered NaN; neither
  // can displace a best mode, though either may stand as the first.
  const auto score = [&](const DisplayModeOption& m) {
    return kAspectWeight * std::abs(std::log(m.aspect() / ratio)) +
           std::abs(std::log(static_cast<double>(m.height) / target_height));
  };

  const DisplayModeOption* best = nullptr;
  double best_score = 0;
  for (const auto& m : modes) {
    if (any_hidpi && !m.is_hidpi()) continue;
    const double s = score(m);
    if (!best || best_score > s) {
      best = &m;
      best_score = s;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace kv::core
