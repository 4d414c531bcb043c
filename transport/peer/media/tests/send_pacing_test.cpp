#include <gtest/gtest.h>

#include <chrono>

#include "transport/peer/media/gst_session_core.h"

namespace kv::peer {
namespace {

TEST(KeyFrameRequestLimiterTest, OneRequestPerSpacingReachesTheEncoder) {
  KeyFrameRequestLimiter limiter;
  constexpr std::int64_t spacing = KeyFrameRequestLimiter::kSpacingUs;
  struct Row {
    std::int64_t at_us;
    bool admitted;
  };
  const Row rows[] = {
      {1'000'000, true},                    // the first request
      {1'000'000 + 1, false},               // the receiver asks again at once
      {1'000'000 + spacing - 1, false},     // still within the spacing
      {1'000'000 + spacing, true},          // due again
      {1'000'000 + 3 * spacing, true},      // a quiet link: every request is taken
      {1'000'000 + 3 * spacing + 10, false},
  };
  for (const auto& row : rows) EXPECT_EQ(limiter.admit(row.at_us), row.admitted) << row.at_us;
  EXPECT_EQ(limiter.admitted(), 3u);
  EXPECT_EQ(limiter.refused(), 3u);
}

TEST(PacketPacerTest, HoldsTheSenderToTheRateAndLetsAShortBurstThrough) {
  PacketPacer pacer;
  // Without a rate nothing is held.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) pacer.wait(1200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // 8 Mbit/s: 100 packets of 1,000 bytes take 100 ms of link time, of which at most the burst
  // allowance (a few ms) may go out at once.
  pacer.setRate(8'000'000);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) pacer.wait(1000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST(RetransmissionBudgetTest, RepairsStayWithinAShareOfTheEstimate) {
  RetransmissionBudget budget;
  // No estimate: no limit.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.admit(1200, i));

  // 2 Mbit/s: 300 kbit/s of repairs, 30 kbit at once.
  budget.setEstimate(2'000'000);
  std::int64_t now = 1'000'000;
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += budget.admit(1200, now) ? 1 : 0;
  EXPECT_EQ(admitted, 3);  // 3 x 9,600 bits fit the burst
  // Over a second, about the share.
  admitted = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    now += 1000;
    admitted += budget.admit(1200, now) ? 1 : 0;
  }
  EXPECT_NEAR(admitted * 9600, 300'000, 9600);
  EXPECT_GT(budget.refused(), 900u);

  // What went out in the last whole second.
  EXPECT_NEAR(static_cast<double>(budget.recentBps(now + 1)), 300'000, 30'000);  // the share, and the burst
  EXPECT_EQ(budget.recentBps(now + 3'000'000), 0);  // a quiet second after it

  budget.setEstimate(0);
  EXPECT_TRUE(budget.admit(100'000, now));
}

TEST(AffordableFrameRateTest, ALowRateCostsFramesNotSize) {
  struct Row {
    std::int64_t bps;
    int width, height, fps;
    int expected;
  };
  const Row rows[] = {
      {25'000'000, 1920, 1080, 60, 60},  // plenty
      {5'000'000, 1920, 1080, 60, 60},   // 0.04 bit a pixel at 60 fps: just enough
      {4'000'000, 1920, 1080, 60, 45},   // 48 affordable, in steps of 5
      {2'000'000, 1920, 1080, 60, 20},
      {500'000, 1920, 1080, 60, 5},      // never under 5
      {500'000, 320, 180, 60, 60},       // a small picture keeps its rate
      {2'000'000, 1920, 1080, 15, 15},   // never above the profile's
      {0, 1920, 1080, 60, 5},
      {2'000'000, 0, 0, 60, 60},         // size not known yet
  };
  for (const auto& row : rows) {
    EXPECT_EQ(affordableFrameRate(row.bps, row.width, row.height, row.fps), row.expected) << row.bps << " " << row.width;
  }
}

}  // namespace
}  // namespace kv::peer
