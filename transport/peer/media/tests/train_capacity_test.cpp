#include "transport/peer/media/train_capacity.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv::peer {
namespace {

constexpr std::int64_t kBytes = 1'200;
constexpr std::int64_t kBaseDelayUs = 20'000;

// A train of `count` packets sent at `sent_bps` from `start_us`, arriving at `arrived_bps` (0:
// as sent) after the base delay plus `queue_us`; `lost` packets from the tail are lost.
std::vector<PacketFeedback> train(std::int64_t start_us, int count, std::int64_t sent_bps, std::int64_t arrived_bps,
                                  std::int64_t queue_us = 0, int lost = 0) {
  std::vector<PacketFeedback> packets;
  const std::int64_t send_gap = kBytes * 8 * 1'000'000 / sent_bps;
  const std::int64_t arrival_gap = kBytes * 8 * 1'000'000 / (arrived_bps > 0 ? arrived_bps : sent_bps);
  for (int i = 0; i < count; ++i) {
    PacketFeedback packet{start_us + i * send_gap, std::nullopt, kBytes};
    if (i < count - lost) packet.arrival_us = start_us + kBaseDelayUs + queue_us + i * arrival_gap;
    packets.push_back(packet);
  }
  return packets;
}

struct Measured {
  bool cut = false;
  std::optional<std::int64_t> narrowed;
};
Measured measure(TrainCapacity& trains, const std::vector<PacketFeedback>& packets, std::int64_t now_us,
                 std::int64_t estimate_bps) {
  Measured m;
  m.cut = trains.measure(
      packets, kBaseDelayUs, now_us, [&] { return estimate_bps; }, [&](std::int64_t bps) { m.narrowed = bps; });
  return m;
}

TEST(TrainCapacityTest, TrainsThroughAnOpenPathShowItsRoom) {
  TrainCapacity trains;
  EXPECT_FALSE(measure(trains, train(0, 20, 30'000'000, 0), 100'000, 10'000'000).cut);
  const auto capacity = trains.capacityBps(100'000);
  ASSERT_TRUE(capacity.has_value());
  EXPECT_NEAR(static_cast<double>(*capacity), 30'000'000, 300'000);
  EXPECT_EQ(trains.bottleneckBps(), std::nullopt);  // not spread out on the way
  EXPECT_TRUE(trains.typicalBps().has_value());
  // Short trains (a light frame of a few packets) tell nothing; old ones are forgotten.
  TrainCapacity light;
  measure(light, train(0, 5, 30'000'000, 0), 100'000, 10'000'000);
  EXPECT_EQ(light.typicalBps(), std::nullopt);
  measure(trains, {}, 1'200'000, 10'000'000);
  EXPECT_EQ(trains.capacityBps(1'200'000), std::nullopt);
}

TEST(TrainCapacityTest, ABottleneckSpreadsTrainsToItsRate) {
  TrainCapacity trains;
  for (int i = 0; i < 3; ++i) {
    measure(trains, train(i * 16'000, 20, 30'000'000, 5'000'000), 100'000 + i * 16'000, 4'000'000);
  }
  ASSERT_TRUE(trains.bottleneckBps().has_value());
  EXPECT_NEAR(static_cast<double>(*trains.bottleneckBps()), 5'000'000, 100'000);
}

TEST(TrainCapacityTest, TwoTrainsInARowFarSlowerThanTheEstimateBehindAQueueNarrowIt) {
  TrainCapacity trains;
  // The start value (25 Mbit/s) into a 2 Mbit/s link: the trains queue and arrive at the link's
  // rate. One is not enough; the second says so, with their rate, and the readings start over.
  auto first = measure(trains, train(0, 20, 60'000'000, 2'000'000, 40'000), 100'000, 25'000'000);
  EXPECT_FALSE(first.cut);
  auto second = measure(trains, train(16'000, 20, 60'000'000, 2'000'000, 60'000), 120'000, 25'000'000);
  EXPECT_TRUE(second.cut);
  ASSERT_TRUE(second.narrowed.has_value());
  EXPECT_NEAR(static_cast<double>(*second.narrowed), 2'000'000, 50'000);
  EXPECT_EQ(trains.bottleneckBps(), std::nullopt);

  // The same trains with an estimate they nearly fill are no sign of a narrower path.
  TrainCapacity near;
  measure(near, train(0, 20, 60'000'000, 2'000'000, 40'000), 100'000, 3'000'000);
  EXPECT_FALSE(measure(near, train(16'000, 20, 60'000'000, 2'000'000, 60'000), 120'000, 3'000'000).cut);
}

}  // namespace
}  // namespace kv::peer
