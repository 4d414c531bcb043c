#include "transport/peer/media/packet_groups.h"

#include <gtest/gtest.h>

#include <optional>

namespace kv::peer {
namespace {

// Three bursts of three packets, 20 ms apart, the second arriving 4 ms later than sent apart:
// each completed burst is compared with the one before by its last packet.
TEST(PacketGroupsTest, ABurstIsOneGroupAndGroupsAreComparedByTheirLastPacket) {
  PacketGroups groups;
  constexpr std::int64_t kOffset = 5'000'000;  // the receiver's clock, anywhere
  std::vector<PacketGroups::Delta> deltas;
  const auto add = [&](std::int64_t send, std::int64_t arrival) {
    if (const auto delta = groups.add(send, arrival + kOffset)) deltas.push_back(*delta);
  };
  for (const std::int64_t send : {0, 1'000, 2'000}) add(send, send + 10'000);
  for (const std::int64_t send : {20'000, 21'000, 22'000}) add(send, send + 14'000);
  EXPECT_TRUE(deltas.empty());  // the second is complete only once a third begins
  for (const std::int64_t send : {40'000, 41'000, 42'000}) add(send, send + 14'000);
  add(60'000, 74'000);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_FALSE(deltas[0].restart);
  EXPECT_DOUBLE_EQ(deltas[0].variation_ms, 4.0);
  EXPECT_EQ(deltas[0].arrival_us, 36'000 + kOffset);
  EXPECT_DOUBLE_EQ(deltas[1].variation_ms, 0.0);
}

TEST(PacketGroupsTest, APacketQueuedBehindTheGroupJoinsIt) {
  PacketGroups groups;
  groups.add(0, 10'000);
  groups.add(10'000, 20'000);  // second group
  // Sent 8 ms after the group began but arriving right behind it, with less delay: it waited in
  // the same queue, and belongs to the group.
  EXPECT_EQ(groups.add(18'000, 21'000), std::nullopt);
  const auto delta = groups.add(40'000, 50'000);
  ASSERT_TRUE(delta.has_value());
  EXPECT_DOUBLE_EQ(delta->variation_ms, (21'000 - 10'000 - (18'000 - 0)) / 1000.0);
}

TEST(PacketGroupsTest, ReorderedPacketsTellNothingAndALongPauseStartsOver) {
  PacketGroups groups;
  groups.add(0, 10'000);
  groups.add(20'000, 30'000);
  EXPECT_EQ(groups.add(5'000, 31'000), std::nullopt);  // sent before the group: ignored
  groups.add(40'000, 50'000);
  // Four seconds later: the clocks or the stream restarted.
  groups.add(4'040'000, 4'050'000);
  const auto delta = groups.add(4'060'000, 4'070'000);
  ASSERT_TRUE(delta.has_value());
  EXPECT_TRUE(delta->restart);
}

}  // namespace
}  // namespace kv::peer
