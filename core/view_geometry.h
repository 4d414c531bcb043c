#pragma once

// How the viewer shows the remote screen: aspect-fitted into a view, then zoomed, panned and
// turned by quarter turns. Not sent over the wire.

#include <cstdint>

namespace kv::core {

struct ViewGeometry {
  double viewport_width = 0;  // the view, in points
  double viewport_height = 0;
  double content_width = 0;  // the remote content; only its ratio and rotation matter
  double content_height = 0;
  double zoom = 1;  // after aspect fit; 1 shows the content fitted
  double pan_x = 0;  // the zoomed content's centre relative to the view's centre, in view points
  double pan_y = 0;
  // Clockwise quarter turns of the content as shown; only the value modulo 4 matters, so -1
  // acts as 3.
  std::int64_t rotation_quarters = 0;

  bool operator==(const ViewGeometry&) const = default;
};

}  // namespace kv::core
