/*
 * Maps a view point to a normalised content point by undoing the letterbox fit, zoom and pan, then
 * the rotation. It first rejects unusable geometry, then finds where the rotated content sits
 * within the view. Next it takes the point's fraction across that shown rectangle, and finally
 * turns that fraction back into the content's own orientation.
 */
#include "core/coordinate_mapper.h"

#include <algorithm>
#include <cmath>

namespace kv::core {
namespace {

bool isPositiveFinite(double v) { return std::isfinite(v) && v > 0; }

bool isUnit(double v) { return v >= 0 && v <= 1; }  // false for NaN

}  // namespace

std::optional<DesktopPoint> CoordinateMapper::map(ViewPoint point, const ViewGeometry& g) {
  if (!isPositiveFinite(g.viewport_width) || !isPositiveFinite(g.viewport_height) ||
      !isPositiveFinite(g.content_width) || !isPositiveFinite(g.content_height) || !isPositiveFinite(g.zoom))
    return std::nullopt;
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(g.pan_x) || !std::isfinite(g.pan_y))
    return std::nullopt;

  // Two's-complement low bits, so negative turns count backwards (-1 is three turns).
  const auto quarters = static_cast<int>(g.rotation_quarters & 3);
  // A quarter or three-quarter turn swaps the content's axes on screen, so the fit below uses the
  // swapped sizes.
  const bool sideways = (quarters & 1) != 0;
  const double cw = sideways ? g.content_height : g.content_width;
  const double ch = sideways ? g.content_width : g.content_height;

  // Example: a 1000x500 view and 1920x1080 content give min(0.521, 0.463) = 0.463, showing 889x500
  // with 55.5-point bands left and right.
  const double fit = std::min(g.viewport_width / cw, g.viewport_height / ch);
  const double shown_width = cw * fit * g.zoom;
  const double shown_height = ch * fit * g.zoom;
  // Finite inputs can still multiply to infinity, so the products are checked again.
  if (!isPositiveFinite(shown_width) || !isPositiveFinite(shown_height)) return std::nullopt;

  const double origin_x = (g.viewport_width - shown_width) * 0.5 + g.pan_x;
  const double origin_y = (g.viewport_height - shown_height) * 0.5 + g.pan_y;
  const double u = (point.x - origin_x) / shown_width;
  const double v = (point.y - origin_y) / shown_height;
  // A u or v outside 0..1 puts the point on a letterbox band or off the panned content.
  if (!std::isfinite(u) || !std::isfinite(v) || !isUnit(u) || !isUnit(v)) return std::nullopt;
  // Zoomed or panned content can reach past the view, so a point over content but outside the view
  // is still refused.
  if (point.x < 0 || point.x > g.viewport_width || point.y < 0 || point.y > g.viewport_height) return std::nullopt;

  // With one quarter turn, the shown top right (u=1, v=0) maps to content (0, 0).
  switch (quarters) {
    case 1:
      return DesktopPoint{v, 1 - u};
    case 2:
      return DesktopPoint{1 - u, 1 - v};
    case 3:
      return DesktopPoint{1 - v, u};
    default:
      return DesktopPoint{u, v};
  }
}

}  // namespace kv::core
