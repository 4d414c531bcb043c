/*
 * Converts the display geometry types to and from wire JSON and checks whether a geometry can be
 * shown. Each toJson writes named fields with JsonObjectWriter; each fromJson reads every field as
 * required through JsonObjectReader, so a missing or mistyped field throws rather than leaving a
 * default.
 */
#include "core/desktop_geometry.h"

#include <cmath>

namespace kv::core {

Json DesktopPoint::toJson() const { return JsonObjectWriter().field("x", x).field("y", y).take(); }

DesktopPoint DesktopPoint::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // A braced list is evaluated left to right, so x is read before y and the values fill the
  // members in that order.
  return {r.required<double>("x"), r.required<double>("y")};
}

Json DesktopRect::toJson() const {
  return JsonObjectWriter().field("x", x).field("y", y).field("width", width).field("height", height).take();
}

// The four values fill x, y, width and height by position, so their order must match the struct's
// members.
DesktopRect DesktopRect::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  return {r.required<double>("x"), r.required<double>("y"), r.required<double>("width"),
          r.required<double>("height")};
}

bool DisplayGeometry::isValid() const {
  const auto inRange = [](std::int64_t pixels) { return pixels >= 1 && pixels <= 16'384; };
  // isfinite is needed besides scale > 0, since infinity passes the comparison; NaN fails both.
  return inRange(pixel_width) && inRange(pixel_height) && std::isfinite(scale) && scale > 0;
}

Json DisplayGeometry::toJson() const {
  return JsonObjectWriter()
      .field("display_id", display_id)
      .field("logical_bounds", logical_bounds)
      .field("pixel_width", pixel_width)
      .field("pixel_height", pixel_height)
      .field("scale", scale)
      .field("revision", revision)
      .take();
}

DisplayGeometry DisplayGeometry::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // The reads follow the struct's member order because the braced list fills members by position;
  // logical_bounds is read as a whole DesktopRect.
  return {r.required<std::uint32_t>("display_id"), r.required<DesktopRect>("logical_bounds"),
          r.required<std::int64_t>("pixel_width"), r.required<std::int64_t>("pixel_height"),
          r.required<double>("scale"),             r.required<std::uint64_t>("revision")};
}

}  // namespace kv::core
