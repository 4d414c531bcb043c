/*
 * Turns a viewer's screen size into a virtual display size. It first rejects non-finite or
 * too-small sides. It then takes the short side from the tablet factor or the fixed phone value,
 * and caps the short side so the long side stays within 3200 points. Finally it rounds each side
 * down to an even value and restores the viewer's orientation.
 */
#include "core/dynamic_display_picker.h"

#include <algorithm>
#include <cmath>

#include "core/checked_round.h"

namespace kv::core {
namespace {

constexpr double kMinViewerSide = 100;
constexpr double kMaxTabletShortSide = 2000;
constexpr double kMaxLongSide = 3200;

// Rounds the value, then drops an odd remainder. For example, 1281.4 rounds to 1281 and ends as
// 1280, and 1.0 becomes 0 and is raised to 2. If rounding cannot yield an int64, the result is
// none.
std::optional<std::int64_t> evenSide(double value) {
  const auto rounded = roundedToInt64(value);
  if (!rounded) return std::nullopt;
  const std::int64_t even = *rounded - *rounded % 2;
  return even < 2 ? 2 : even;
}

}  // namespace

std::optional<IntSize> DynamicDisplayPicker::size(double viewer_width, double viewer_height, DynamicDisplaySize size,
                                                  std::optional<bool> is_tablet) {
  if (!std::isfinite(viewer_width) || !std::isfinite(viewer_height)) return std::nullopt;
  if (viewer_width < kMinViewerSide || viewer_height < kMinViewerSide) return std::nullopt;

  const double short_side = std::min(viewer_width, viewer_height);
  const double long_side = std::max(viewer_width, viewer_height);
  // When the viewer does not say, a short side of 600 or more counts as a tablet.
  const bool tablet = is_tablet.value_or(short_side >= static_cast<double>(min_short_side));

  // For a standard-size 820 x 1180 tablet, 1.45 x 820 gives 1189, which lies within 600..2000.
  const double target = tablet ? std::clamp(tabletFactor(size) * short_side, static_cast<double>(min_short_side),
                                            kMaxTabletShortSide)
                               : phoneShortSide(size);

  // Ratios first, so that even an absurdly large (but finite) viewer cannot overflow: both
  // results then stay within 3200 and always convert.
  const double aspect = long_side / short_side;
  // Continuing that example, the cap is 3200 / 1.439, about 2224, so the short side stays 1189.
  // The long side comes to 1711, and evening gives 1188 x 1710.
  const double s = std::min(target, kMaxLongSide / aspect);
  const double l = s * aspect;

  const auto short_out = evenSide(s);
  const auto long_out = evenSide(l);
  if (!short_out || !long_out) return std::nullopt;
  // A square viewer takes this landscape branch, where both sides are equal.
  if (viewer_width >= viewer_height) return IntSize{*long_out, *short_out};
  return IntSize{*short_out, *long_out};
}

}  // namespace kv::core
