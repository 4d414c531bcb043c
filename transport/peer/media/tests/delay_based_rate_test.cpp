#include "transport/peer/media/delay_based_rate.h"

#include <gtest/gtest.h>

namespace kv::peer {
namespace {

DelayBasedRate rateAt(std::int64_t bps) {
  DelayBasedRate rate;
  rate.setRange({500'000, 50'000'000});
  rate.set(bps);
  return rate;
}

DelayBasedRate::Reading reading(DelayUsage usage, std::optional<std::int64_t> received = std::nullopt) {
  DelayBasedRate::Reading r;
  r.usage = usage;
  r.received_bps = received;
  return r;
}

TEST(DelayBasedRateTest, OverUseDecreasesUnderWhatGotThroughOncePerResponseTime) {
  auto rate = rateAt(10'000'000);
  std::int64_t now = 1'000'000;
  auto change = rate.update(reading(DelayUsage::over, 6'000'000), now);
  EXPECT_TRUE(change.decreased);
  EXPECT_EQ(rate.bps(), 5'100'000);  // 0.85 of the received rate
  EXPECT_EQ(rate.state(), DelayBasedRate::State::hold);
  now += 100'000;  // within the response time: held
  EXPECT_FALSE(rate.update(reading(DelayUsage::over, 4'000'000), now).decreased);
  now += 150'000;
  EXPECT_TRUE(rate.update(reading(DelayUsage::over, 4'000'000), now).decreased);
  EXPECT_EQ(rate.bps(), 3'400'000);

  // A path with room (the trains go through far faster): a rising delay holds the rate.
  auto roomy = rateAt(10'000'000);
  auto with_room = reading(DelayUsage::over, 6'000'000);
  with_room.room = true;
  EXPECT_FALSE(roomy.update(with_room, now).decreased);
  EXPECT_EQ(roomy.bps(), 10'000'000);
}

TEST(DelayBasedRateTest, IncreasesByAShareFarFromTheCongestedRateAndByAPacketNearIt) {
  // Far: 8 % a second.
  auto far = rateAt(10'000'000);
  std::int64_t now = 1'000'000;
  far.update(reading(DelayUsage::normal, 9'000'000), now);
  far.update(reading(DelayUsage::normal, 9'000'000), now + 1'000'000);
  EXPECT_EQ(far.bps(), 10'800'000);

  // Near the rate the path congested at: a packet (1,200 bytes) per 200 ms response time.
  auto near = rateAt(10'000'000);
  near.congested(10'000'000, 10'000'000, std::nullopt);
  near.update(reading(DelayUsage::normal, 10'000'000), now);
  near.update(reading(DelayUsage::normal, 10'000'000), now + 1'000'000);
  EXPECT_EQ(near.bps(), 10'048'000);

  // Never far above what got through: one and a half times it.
  auto limited = rateAt(1'000'000);
  limited.update(reading(DelayUsage::normal, 500'000), now);
  limited.update(reading(DelayUsage::normal, 500'000), now + 1'000'000);
  EXPECT_EQ(limited.bps(), 1'000'000);  // already above 760 kbit/s: kept, not lowered
}

TEST(DelayBasedRateTest, ATrainThatWentThroughRaisesTheRateWithinTheBottleneck) {
  auto rate = rateAt(4'000'000);
  std::int64_t now = 1'000'000;
  auto r = reading(DelayUsage::normal, 4'000'000);
  r.carried_bps = 20'000'000;
  auto change = rate.update(r, now);
  // Toward three quarters of what the train carried, at most doubling; capped at 1.5 × received.
  ASSERT_TRUE(change.raised_by_train_bps.has_value());
  EXPECT_EQ(rate.bps(), 6'010'000);
  EXPECT_EQ(*change.raised_by_train_bps, 6'010'000);
  // Once per response time.
  EXPECT_FALSE(rate.update(r, now + 20'000).raised_by_train_bps.has_value());

  // A bottleneck that spreads the trains to 5 Mbit/s: no further than 0.8 of it.
  auto bottlenecked = rateAt(3'000'000);
  r.received_bps = 10'000'000;
  r.bottleneck_bps = 5'000'000;
  bottlenecked.update(r, now);
  bottlenecked.update(r, now + 20'000);
  EXPECT_EQ(bottlenecked.bps(), 4'000'000);
}

TEST(DelayBasedRateTest, CongestionAndSilenceLowerAndHold) {
  auto rate = rateAt(10'000'000);
  rate.congested(3'000'000, 3'500'000, 1'000'000);
  EXPECT_EQ(rate.bps(), 3'000'000);
  EXPECT_EQ(rate.state(), DelayBasedRate::State::hold);
  // Counted as a decrease: over-use right after waits a response time.
  EXPECT_FALSE(rate.update(reading(DelayUsage::over, 3'000'000), 1'100'000).decreased);
  rate.halve();
  EXPECT_EQ(rate.bps(), 1'500'000);
  rate.halve();
  rate.halve();
  EXPECT_EQ(rate.bps(), 500'000);  // never under the range
}

}  // namespace
}  // namespace kv::peer
