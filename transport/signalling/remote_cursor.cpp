/*
 * Checks a remote cursor description against fixed bounds and converts it to and from a JSON
 * object, one key per member with the member's name.
 */
#include "transport/signalling/remote_cursor.h"

#include <cmath>

namespace kv::signalling {
namespace {

// Both bounds are inclusive, so 0 and 256 pass for sizes and 0 and 1 for positions. NaN and
// infinities always fail.
bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

bool RemoteCursor::isValid() const {
  for (const double v : {width, height, hotspot_x, hotspot_y}) {
    if (!within(v, 0, 256)) return false;
  }
  // A missing image passes; only a present one is size-checked.
  if (image && image->size() > image_max_bytes) return false;
  for (const auto& v : {x, y}) {
    // Each coordinate is checked on its own, so x may be present without y.
    if (v && !within(*v, 0, 1)) return false;
  }
  return true;
}

core::Json RemoteCursor::toJson() const {
  return core::JsonObjectWriter()
      .field("is_drawn_by_viewer", is_drawn_by_viewer)
      .field("image", image)
      .field("width", width)
      .field("height", height)
      .field("hotspot_x", hotspot_x)
      .field("hotspot_y", hotspot_y)
      .field("x", x)
      .field("y", y)
      .take();
}

RemoteCursor RemoteCursor::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  RemoteCursor cursor;
  cursor.is_drawn_by_viewer = reader.required<bool>("is_drawn_by_viewer");
  // Only is_drawn_by_viewer, the sizes and the hot spot are required. fromJson does not apply
  // isValid's bounds.
  cursor.image = reader.optional<Bytes>("image");
  cursor.width = reader.required<double>("width");
  cursor.height = reader.required<double>("height");
  cursor.hotspot_x = reader.required<double>("hotspot_x");
  cursor.hotspot_y = reader.required<double>("hotspot_y");
  cursor.x = reader.optional<double>("x");
  cursor.y = reader.optional<double>("y");
  return cursor;
}

}  // namespace kv::signalling
