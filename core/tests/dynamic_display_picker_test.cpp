/*
 * Checks DynamicDisplayPicker::size, which picks a dynamic display's size from the viewer's point
 * size, a DynamicDisplaySize and an optional tablet flag. In the rows, a tablet scales its sides
 * by the size's factor. A tablet is one with a short side of at least min_short_side, unless the
 * flag says otherwise. A phone gets a fixed short side, and its long side follows the viewer's
 * aspect. Results are held to at most 2000 on the short side and 3200 on the long side. Sides
 * under 100 or non-finite give std::nullopt.
 */
#include "core/dynamic_display_picker.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

using Size = DynamicDisplaySize;

struct SizeRow {
  const char* name;
  double viewer_width, viewer_height;
  Size size;
  std::optional<bool> is_tablet;
  std::optional<IntSize> expected;
};

void PrintTo(const SizeRow& row, std::ostream* os) { *os << row.name; }

class DynamicSizeTest : public testing::TestWithParam<SizeRow> {};

TEST_P(DynamicSizeTest, Sizes) {
  const auto& r = GetParam();
  EXPECT_EQ(DynamicDisplayPicker::size(r.viewer_width, r.viewer_height, r.size, r.is_tablet), r.expected);
}

// Worked rows: 852 x 700 / 393 is about 1517.6 for the phone's long side, which is expected as
// 1518. For the tablet, 1024 x 1.45 is about 1484.8 and 1366 x 1.45 about 1980.7, expected as 1484
// and 1980. When the long side would pass 3200, both sides shrink by the same ratio, so 500 x 2000
// at 1.85 ends at 800 x 3200. With the tablet flag set, 393 x 1.45 is about 570, yet the short
// side comes out as 600.
INSTANTIATE_TEST_SUITE_P(
    Rows, DynamicSizeTest,
    testing::Values(SizeRow{"phone_portrait", 393, 852, Size::standard, std::nullopt, IntSize{700, 1518}},
                    SizeRow{"phone_landscape", 852, 393, Size::standard, std::nullopt, IntSize{1518, 700}},
                    SizeRow{"phone_larger_text", 393, 852, Size::larger_text, std::nullopt, IntSize{600, 1300}},
                    SizeRow{"tablet_by_size", 1024, 1366, Size::standard, std::nullopt, IntSize{1484, 1980}},
                    SizeRow{"tablet_flag_more_space", 1366, 1024, Size::more_space, true, IntSize{2526, 1894}},
                    SizeRow{"tablet_short_side_capped", 2732, 2048, Size::more_space, std::nullopt, IntSize{2668, 2000}},
                    SizeRow{"long_side_limits_tablet", 500, 2000, Size::more_space, true, IntSize{800, 3200}},
                    SizeRow{"long_side_limits_phone", 100, 3300, Size::standard, false, IntSize{96, 3200}},
                    SizeRow{"too_small", 99, 500, Size::standard, std::nullopt, std::nullopt},
                    SizeRow{"too_small_height", 500, 99.5, Size::standard, true, std::nullopt},
                    SizeRow{"square_tablet_by_size", 600, 600, Size::larger_text, std::nullopt, IntSize{690, 690}},
                    SizeRow{"large_screen_said_phone", 1024, 1366, Size::standard, false, IntSize{700, 934}},
                    SizeRow{"small_screen_said_tablet", 393, 852, Size::standard, true, IntSize{600, 1300}},
                    SizeRow{"nan", kNaN, 852, Size::standard, std::nullopt, std::nullopt},
                    SizeRow{"infinite", 393, kInf, Size::standard, std::nullopt, std::nullopt},
                    // Absurd but finite sizes must not overflow on the way to integers.
                    SizeRow{"largest_finite_square", kMax, kMax, Size::standard, std::nullopt, IntSize{2000, 2000}},
                    SizeRow{"largest_finite_long", 100, kMax, Size::standard, std::nullopt, IntSize{2, 3200}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DynamicDisplayPicker, TabletThreshold) {
  // The threshold in points that size uses to call a viewer a tablet when no flag is given.
  EXPECT_EQ(DynamicDisplayPicker::min_short_side, 600);
  // 599 points is a phone (fixed 700), 600 a tablet (1.45 x 600 = 870).
  EXPECT_EQ(DynamicDisplayPicker::size(599, 900, Size::standard, std::nullopt)->width, 700);
  EXPECT_EQ(DynamicDisplayPicker::size(600, 900, Size::standard, std::nullopt)->width, 870);
}

}  // namespace
}  // namespace kv::core
