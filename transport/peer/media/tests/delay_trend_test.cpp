#include "transport/peer/media/delay_trend.h"

#include <gtest/gtest.h>

namespace kv::peer {
namespace {

// Groups every 16 ms (a frame at 60 per second), each `variation_ms` later than the one before.
DelayUsage run(DelayTrend& trend, std::int64_t& arrival_us, double variation_ms, int groups) {
  for (int i = 0; i < groups; ++i) {
    arrival_us += 16'000;
    trend.add(variation_ms, arrival_us);
  }
  return trend.usage();
}

TEST(DelayTrendTest, AGrowingDelayIsOverUseAFallingOneUnderUse) {
  struct Row {
    const char* name;
    double variation_ms;
    DelayUsage expected;
  };
  const Row rows[] = {
      {"steady", 0.0, DelayUsage::normal},
      {"a queue growing by 2 ms a frame", 2.0, DelayUsage::over},
      {"a queue draining by 2 ms a frame", -2.0, DelayUsage::under},
      {"a queue growing by 0.05 ms a frame: within the noise", 0.05, DelayUsage::normal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DelayTrend trend;
    std::int64_t arrival = 1'000'000;
    run(trend, arrival, 0.0, 40);
    EXPECT_EQ(run(trend, arrival, row.variation_ms, 40), row.expected);
  }
}

TEST(DelayTrendTest, TheThresholdFollowsThePathsNoiseAndIgnoresSpikes) {
  DelayTrend trend;
  std::int64_t arrival = 1'000'000;
  const double start = trend.threshold();
  run(trend, arrival, 0.0, 200);  // a quiet path: down to its least
  EXPECT_LT(trend.threshold(), start);
  EXPECT_GE(trend.threshold(), 6.0);

  // A noisy path: the delay swings by 3 ms from frame to frame. The threshold rises with it, and
  // the swings, however long, are not over-use.
  DelayTrend noisy;
  std::int64_t at = 1'000'000;
  bool over = false;
  for (int i = 0; i < 600; ++i) {
    at += 16'000;
    noisy.add(i % 2 == 0 ? 3.0 : -3.0, at);
    over = over || noisy.usage() == DelayUsage::over;
  }
  EXPECT_FALSE(over);

  // One spike (a key frame's burst) far past the threshold leaves it where it was.
  const double before = trend.threshold();
  arrival += 16'000;
  trend.add(2'000.0, arrival);
  EXPECT_DOUBLE_EQ(trend.threshold(), before);
}

TEST(DelayTrendTest, AResetStartsTheTrendOver) {
  DelayTrend trend;
  std::int64_t arrival = 1'000'000;
  run(trend, arrival, 2.0, 60);
  ASSERT_EQ(trend.usage(), DelayUsage::over);
  trend.reset();
  // A fresh trend needs a window of groups before it says anything new.
  run(trend, arrival, 0.0, 10);
  EXPECT_EQ(trend.usage(), DelayUsage::over);
  run(trend, arrival, 0.0, 30);
  EXPECT_EQ(trend.usage(), DelayUsage::normal);
}

}  // namespace
}  // namespace kv::peer
