#include "core/display_mode_picker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace kv::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DisplayModeOption hidpi(std::int32_t id, std::int64_t w, std::int64_t h) { return {id, w, h, w * 2, h * 2, 60}; }
DisplayModeOption flat(std::int32_t id, std::int64_t w, std::int64_t h) { return {id, w, h, w, h, 60}; }

// A laptop panel's list: four HiDPI modes and one at a pixel per point.
const std::vector<DisplayModeOption> kLaptop = {hidpi(1, 1147, 745), hidpi(2, 1352, 878), hidpi(3, 1512, 982),
                                                hidpi(4, 1800, 1169), flat(5, 3024, 1964)};
const std::vector<DisplayModeOption> kMonitor = {flat(1, 1920, 1080), flat(2, 2560, 1440), flat(3, 1280, 720)};

struct BestMatchRow {
  const char* name;
  double viewer_width, viewer_height;
  std::vector<DisplayModeOption> modes;
  std::optional<std::int32_t> expected_id;
};

void PrintTo(const BestMatchRow& row, std::ostream* os) { *os << row.name; }

class BestMatchTest : public testing::TestWithParam<BestMatchRow> {};

TEST_P(BestMatchTest, Picks) {
  const auto& r = GetParam();
  const auto best = DisplayModePicker::bestMatch(r.viewer_width, r.viewer_height, r.modes);
  ASSERT_EQ(best.has_value(), r.expected_id.has_value());
  if (best) {
    EXPECT_EQ(best->id, *r.expected_id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BestMatchTest,
    testing::Values(BestMatchRow{"phone_portrait", 393, 852, kLaptop, 2},
                    BestMatchRow{"phone_landscape", 852, 393, kLaptop, 2},
                    BestMatchRow{"tablet_landscape", 1366, 1024, kLaptop, 4},
                    // Target height 2376: the tallest 16:9 mode is closest.
                    BestMatchRow{"monitor_all_flat", 1920, 1080, kMonitor, 2},
                    BestMatchRow{"equal_scores_keep_first", 393, 852, {hidpi(8, 1352, 878), hidpi(9, 1352, 878)}, 8},
                    BestMatchRow{"no_modes", 393, 852, {}, std::nullopt},
                    BestMatchRow{"viewer_width_zero", 0, 852, kLaptop, std::nullopt},
                    BestMatchRow{"viewer_height_negative", 393, -1, kLaptop, std::nullopt},
                    BestMatchRow{"viewer_nan", kNaN, 852, kLaptop, std::nullopt},
                    // A zero-height mode scores infinity and cannot win over a real one.
                    BestMatchRow{"zero_height_first_loses", 393, 852, {flat(1, 1920, 0), flat(2, 1280, 800)}, 2},
                    // A negative height scores NaN, which never displaces the current best...
                    BestMatchRow{"nan_score_never_replaces", 393, 852, {flat(1, 1280, 800), flat(2, 1280, -800)}, 1},
                    // ...and, standing first, is never displaced either.
                    BestMatchRow{"nan_score_first_stays", 393, 852, {flat(1, 1280, -800), flat(2, 1280, 800)}, 1}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(BestMatch, ScoresOfTheLaptopExample) {
  // The scores the choice above rests on, recomputed from the rule to show the margins.
  const double short_side = 393, ratio = 852.0 / 393.0, target = 2.2 * short_side;
  const auto score = [&](const DisplayModeOption& m) {
    return 4 * std::abs(std::log(m.aspect() / ratio)) + std::abs(std::log(m.height / target));
  };
  EXPECT_NEAR(score(kLaptop[0]), 1.518, 0.001);
  EXPECT_NEAR(score(kLaptop[1]), 1.384, 0.001);
  EXPECT_NEAR(score(kLaptop[2]), 1.496, 0.001);
  EXPECT_NEAR(score(kLaptop[3]), 1.670, 0.001);
}

TEST(BestMatch, ReturnsTheModeUnchanged) {
  const DisplayModeOption odd{42, 1352, 878, 2704, 1756, 119.88};
  EXPECT_EQ(DisplayModePicker::bestMatch(393, 852, {odd}), odd);
}

}  // namespace
}  // namespace kv::core
