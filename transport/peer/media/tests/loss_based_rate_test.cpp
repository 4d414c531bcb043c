#include "transport/peer/media/loss_based_rate.h"

#include <gtest/gtest.h>

namespace kv::peer {
namespace {

TEST(LossBasedRateTest, AWindowOfFeedbackIsAQuarterSecondAndFiftyPackets) {
  LossBasedRate rate;
  rate.setRange({500'000, 20'000'000});
  rate.set(10'000'000);
  std::int64_t now = 1'000'000;
  EXPECT_EQ(rate.count(1, 40, now, true), std::nullopt);
  now += 300'000;
  EXPECT_EQ(rate.count(0, 5, now, true), std::nullopt);  // 45 packets: not yet
  const auto window = rate.count(0, 5, now + 1, true);
  ASSERT_TRUE(window.has_value());
  EXPECT_DOUBLE_EQ(window->loss, 0.02);
  EXPECT_NEAR(window->seconds, 0.3, 0.001);
  EXPECT_DOUBLE_EQ(rate.lastLoss(), 0.02);
  // A receiver report is a window of its own, standing for a second.
  const auto report = rate.count(300, 1000, now + 2, false);
  ASSERT_TRUE(report.has_value());
  EXPECT_DOUBLE_EQ(report->seconds, 1.0);
}

TEST(LossBasedRateTest, HeavyLossLowersTheRateLightLossRaisesItBetweenHolds) {
  struct Row {
    double loss;
    double seconds;
    std::int64_t sending;
    std::int64_t expected;
    bool fell;
  };
  const Row rows[] = {
      {0.30, 1.0, 8'000'000, 6'800'000, true},  // down by half the loss, from what is sent
      {0.05, 1.0, 8'000'000, 10'000'000, false},
      {0.00, 1.0, 8'000'000, 10'500'000, false},  // up 5 % a second
      {0.01, 0.5, 8'000'000, 10'246'950, false},
      {1.00, 1.0, 600'000, 500'000, true},  // never under the range
  };
  for (const auto& row : rows) {
    LossBasedRate rate;
    rate.setRange({500'000, 20'000'000});
    rate.set(10'000'000);
    EXPECT_EQ(rate.follow({row.loss, row.seconds}, row.sending), row.fell) << row.loss;
    EXPECT_NEAR(static_cast<double>(rate.bps()), static_cast<double>(row.expected), 1.0) << row.loss;
  }
}

}  // namespace
}  // namespace kv::peer
