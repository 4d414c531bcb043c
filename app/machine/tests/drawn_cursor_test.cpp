/*
 * Tests how DrawnCursor decides whether the pointer drawn into a capture region needs redrawing.
 * It takes the region, the pointer position, a cursor serial and the cursor image rectangle. The
 * tests expect a redraw when the position or serial changes and the image overlaps the region
 * either at this reading or at the one before; on the first reading, only overlap counts.
 * CaptureRect::intersects is checked at the region's edges.
 */
#include "app/machine/drawn_cursor.h"

#include <gtest/gtest.h>

namespace kv::machine {
namespace {

// The region spans x 100 to 300 and y 100 to 200, given as left, top, width and height.
constexpr CaptureRect kRegion{100, 100, 200, 100};

// A 16x16 image whose top-left corner is the given point; the tests place it 2 px above and to the
// left of the pointer.
CaptureRect imageAt(int left, int top) { return {left, top, 16, 16}; }

TEST(DrawnCursorTest, TheFirstReadingRedrawsOnlyWhenThePointerIsInside) {
  DrawnCursor inside;
  EXPECT_TRUE(inside.update(kRegion, 150, 150, 1, imageAt(148, 148)));
  EXPECT_EQ(inside.image(), imageAt(148, 148));
  DrawnCursor outside;
  EXPECT_FALSE(outside.update(kRegion, 10, 10, 1, imageAt(8, 8)));
}

TEST(DrawnCursorTest, MovingOrChangingLookRedrawsWhenTheRegionSeesEitherPlace) {
  struct Row {
    const char* name;
    int x, y;
    unsigned long serial;
    bool redraw;
  };
  for (const Row& row : {Row{"still", 150, 150, 1, false}, Row{"moved inside", 160, 150, 1, true},
                         Row{"new look in place", 150, 150, 2, true}, Row{"left the region", 10, 10, 1, true}}) {
    DrawnCursor cursor;
    cursor.update(kRegion, 150, 150, 1, imageAt(148, 148));
    EXPECT_EQ(cursor.update(kRegion, row.x, row.y, row.serial, imageAt(row.x - 2, row.y - 2)), row.redraw) << row.name;
  }
  // Outside before and after: the picture is untouched.
  DrawnCursor away;
  away.update(kRegion, 10, 10, 1, imageAt(8, 8));
  EXPECT_FALSE(away.update(kRegion, 20, 20, 2, imageAt(18, 18)));
  // An image that only reaches in over the edge counts.
  EXPECT_TRUE(away.update(kRegion, 95, 95, 2, imageAt(90, 90)));
}

TEST(CaptureRectTest, EdgesThatOnlyTouchDoNotIntersect) {
  EXPECT_FALSE(kRegion.intersects({300, 100, 10, 10}));
  EXPECT_FALSE(kRegion.intersects({100, 90, 10, 10}));
  // A rectangle at 299,199 overlaps the region's last column and row, so it intersects.
  EXPECT_TRUE(kRegion.intersects({299, 199, 10, 10}));
}

}  // namespace
}  // namespace kv::machine
