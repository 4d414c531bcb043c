/*
 * Table-driven checks of roundedToInt64 and truncatedToInt64, which turn a double into
 * std::int64_t or give std::nullopt when the result cannot be held. Rounding takes halves away
 * from zero (2.5 to 3, -2.5 to -3), while truncation drops the fraction toward zero. Both refuse
 * NaN, both infinities and anything at or beyond 2^63 in size.
 */
#include "core/checked_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

namespace kv::core {
namespace {

// The lowest int64, -2^63, is itself an exact double and must convert.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct RoundRow {
  double value;
  std::optional<std::int64_t> rounded;
  // std::nullopt marks a value the function must refuse.
  std::optional<std::int64_t> truncated;
};

// gtest names a failing row by its input value.
void PrintTo(const RoundRow& row, std::ostream* os) { *os << row.value; }

class CheckedRoundTest : public testing::TestWithParam<RoundRow> {};

TEST_P(CheckedRoundTest, ConvertsOrRefuses) {
  EXPECT_EQ(roundedToInt64(GetParam().value), GetParam().rounded);
  EXPECT_EQ(truncatedToInt64(GetParam().value), GetParam().truncated);
}

// 0.49999999999999994 is the largest double below one half. Adding 0.5 to it in double arithmetic
// gives exactly 1, so its row expects 0 rather than what that sum would round to.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckedRoundTest,
    testing::Values(RoundRow{2.5, 3, 2}, RoundRow{-2.5, -3, -2}, RoundRow{1484.8, 1485, 1484},
                    RoundRow{0.49999999999999994, 0, 0}, RoundRow{-0.0, 0, 0},
                    // The largest double below 2^63 still fits; 2^63 itself does not.
                    RoundRow{std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784, 9223372036854774784},
                    RoundRow{9223372036854775808.0, std::nullopt, std::nullopt},
                    RoundRow{-9223372036854775808.0, kMin, kMin},
                    RoundRow{std::nextafter(-9223372036854775808.0, -1e300), std::nullopt, std::nullopt},
                    RoundRow{1e300, std::nullopt, std::nullopt},
                    RoundRow{std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
                    RoundRow{-std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
                    RoundRow{std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt}));

}  // namespace
}  // namespace kv::core
