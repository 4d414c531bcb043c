#pragma once

// Turns a touch point of the viewer's view into the point of the remote content under it,
// normalised to 0..1 as input events carry it.

#include <optional>

#include "core/desktop_geometry.h"
#include "core/view_geometry.h"

namespace kv::core {

// A point of the view in points, origin at the view's top left.
struct ViewPoint {
  double x = 0;
  double y = 0;

  bool operator==(const ViewPoint&) const = default;
};

struct CoordinateMapper {
  CoordinateMapper() = delete;

  // The content point under `point`, in 0..1 on both axes (edges included) and in the
  // content's own orientation. None when the point lies outside the view or off the content
  // (in a letterbox band), or when the geometry is unusable: a view, content size or zoom that
  // is not a positive finite number, a non-finite point or pan, or a shown size that overflows.
  static std::optional<DesktopPoint> map(ViewPoint point, const ViewGeometry& geometry);
};

}  // namespace kv::core
