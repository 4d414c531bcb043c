/*
 * Checks CoordinateMapper::map, which turns a point in view coordinates into a DesktopPoint whose
 * x and y run from 0 to 1 across the content, or gives std::nullopt. Each row builds a
 * ViewGeometry from view size, content size, zoom, pan and a count of quarter turns. The content
 * is fitted into the view keeping its aspect, zoomed about the centre, shifted by the pan and
 * turned. Points outside the view, non-finite or non-positive sizes and zooms, and shown sizes
 * that overflow or vanish all map to nothing.
 */
#include "core/coordinate_mapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Argument order matches ViewGeometry's fields. Zoom defaults to 1, with no pan and no turn.
ViewGeometry view(double vw, double vh, double cw, double ch, double zoom = 1, double pan_x = 0, double pan_y = 0,
                  std::int64_t quarters = 0) {
  return {vw, vh, cw, ch, zoom, pan_x, pan_y, quarters};
}

// 1600 x 1200 fitted into 400 x 300 keeps the same 4:3 shape, so the content fills the view at a
// quarter scale with no empty bands.
const ViewGeometry kFitted = view(400, 300, 1600, 1200);

struct MapRow {
  const char* name;
  ViewPoint point;
  ViewGeometry geometry;
  std::optional<DesktopPoint> expected;
};

void PrintTo(const MapRow& row, std::ostream* os) { *os << row.name; }

class CoordinateMapperTest : public testing::TestWithParam<MapRow> {};

TEST_P(CoordinateMapperTest, Maps) {
  const auto& r = GetParam();
  const auto mapped = CoordinateMapper::map(r.point, r.geometry);
  // Presence is asserted first, so a mismatch stops the test before it dereferences an empty
  // expected value.
  ASSERT_EQ(mapped.has_value(), r.expected.has_value());
  if (mapped) {
    // A tolerance rather than exact equality, since the mapping divides by derived sizes.
    EXPECT_NEAR(mapped->x, r.expected->x, 1e-12);
    EXPECT_NEAR(mapped->y, r.expected->y, 1e-12);
  }
}

// Worked rows: with zoom 2 the shown content is 800 x 600 and centred, so view corner (0, 0) lies
// 200 and 150 into it, giving 200/800 = 0.25. For one quarter turn in a 300 x 400 view, (30, 100)
// gives x = 100/400 = 0.25 and y = 1 - 30/300 = 0.9. A half turn flips both axes, so (100, 75)
// gives 1 - 0.25 on each. Turn counts are taken modulo four, so -3 and 5 act as 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, CoordinateMapperTest,
    testing::Values(
        MapRow{"centre", {200, 150}, kFitted, DesktopPoint{0.5, 0.5}},
        MapRow{"top_left", {0, 0}, kFitted, DesktopPoint{0, 0}},
        MapRow{"bottom_right_inclusive", {400, 300}, kFitted, DesktopPoint{1, 1}},
        MapRow{"zoom_centre", {200, 150}, view(400, 300, 1600, 1200, 2), DesktopPoint{0.5, 0.5}},
        MapRow{"zoom_corner", {0, 0}, view(400, 300, 1600, 1200, 2), DesktopPoint{0.25, 0.25}},
        // Shown 400 x 225 from y 87.5: the band above is empty.
        MapRow{"letterbox_band", {200, 50}, view(400, 400, 1600, 900), std::nullopt},
        MapRow{"letterbox_content_edge", {0, 87.5}, view(400, 400, 1600, 900), DesktopPoint{0, 0}},
        MapRow{"quarter_turn", {30, 100}, view(300, 400, 1600, 1200, 1, 0, 0, 1), DesktopPoint{0.25, 0.9}},
        MapRow{"minus_three_turns", {30, 100}, view(300, 400, 1600, 1200, 1, 0, 0, -3), DesktopPoint{0.25, 0.9}},
        MapRow{"half_turn", {100, 75}, view(400, 300, 1600, 1200, 1, 0, 0, 2), DesktopPoint{0.75, 0.75}},
        MapRow{"three_turns", {30, 100}, view(300, 400, 1600, 1200, 1, 0, 0, 3), DesktopPoint{0.75, 0.1}},
        MapRow{"five_turns_is_one", {30, 100}, view(300, 400, 1600, 1200, 1, 0, 0, 5), DesktopPoint{0.25, 0.9}},
        MapRow{"pan", {250, 150}, view(400, 300, 1600, 1200, 1, 50, 0), DesktopPoint{0.5, 0.5}},
        // Pan moves content beyond the view's edge, but a point outside the view is no touch.
        MapRow{"left_of_view", {-1, 150}, view(400, 300, 1600, 1200, 1, -50, 0), std::nullopt},
        MapRow{"right_of_view", {401, 150}, view(400, 300, 1600, 1200, 1, 50, 0), std::nullopt},
        MapRow{"below_view", {200, 301}, view(400, 300, 1600, 1200, 1, 0, 50), std::nullopt},
        MapRow{"zoom_zero", {200, 150}, view(400, 300, 1600, 1200, 0), std::nullopt},
        MapRow{"negative_content", {200, 150}, view(400, 300, -1600, 1200), std::nullopt},
        MapRow{"nan_pan", {200, 150}, view(400, 300, 1600, 1200, 1, kNaN, 0), std::nullopt},
        MapRow{"infinite_pan", {200, 150}, view(400, 300, 1600, 1200, 1, 0, kInf), std::nullopt},
        MapRow{"nan_point", {kNaN, 150}, kFitted, std::nullopt},
        MapRow{"infinite_zoom", {200, 150}, view(400, 300, 1600, 1200, kInf), std::nullopt},
        MapRow{"zero_viewport", {0, 0}, view(0, 300, 1600, 1200), std::nullopt},
        // Finite inputs whose shown size overflows are unusable, not a division by infinity.
        MapRow{"shown_size_overflows", {200, 150}, view(400, 300, 1600, 1200, 1e308), std::nullopt},
        MapRow{"shown_size_underflows", {200, 150}, view(400, 300, 1e-300, 1e300, 1e-300), std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kv::core
