/*
 * Drives FrameRelay on a manual run loop. Frames handed to renderFrame before the loop runs
 * collapse into a single pending post, and that post delivers the newest frame held at that
 * moment. Calling stop or releasing the relay must cancel deliveries, including one already
 * posted. The fixture's callback records only the timestamp of each delivered frame.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/manual_run_loop.h"
#include "transport/peer/frame_relay.h"

namespace kv::peer {
namespace {

DecodedFrame frameAt(std::int64_t timestamp_ns) {
  return DecodedFrame{std::make_shared<platform::PixelBuffer>(4, 4), timestamp_ns};
}

class FrameRelayTest : public ::testing::Test {
 protected:
  platform::ManualRunLoop loop;
  std::vector<std::int64_t> delivered;
  std::shared_ptr<FrameRelay> relay =
      FrameRelay::create(loop, [this](const DecodedFrame& frame) { delivered.push_back(frame.timestamp_ns); });
};

// Three frames leave a single post, and running it delivers the third frame, not the first. A
// later frame then gets a post of its own.
TEST_F(FrameRelayTest, ThreeFramesBeforeTheLoopRunsGiveOneDeliveryOfTheThird) {
  relay->renderFrame(frameAt(1));
  relay->renderFrame(frameAt(2));
  relay->renderFrame(frameAt(3));
  EXPECT_EQ(loop.pendingPostCount(), 1u);
  loop.runPending();
  EXPECT_EQ(delivered, std::vector<std::int64_t>{3});
  relay->renderFrame(frameAt(4));
  loop.runPending();
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(FrameRelayTest, AFrameAfterStopIsNeverDelivered) {
  relay->stop();
  relay->renderFrame(frameAt(1));
  EXPECT_EQ(loop.pendingPostCount(), 0u);
  loop.runPending();
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(relay->isStopped());
}

// Stop has to silence a delivery that was already posted, not only refuse frames that arrive
// afterwards.
TEST_F(FrameRelayTest, ADeliveryQueuedBeforeStopDeliversNothing) {
  relay->renderFrame(frameAt(1));
  relay->stop();
  loop.runPending();
  EXPECT_TRUE(delivered.empty());
}

TEST_F(FrameRelayTest, FramesWithoutAPictureAreIgnored) {
  // A frame with a null buffer queues no post at all.
  relay->renderFrame(DecodedFrame{nullptr, 7});
  EXPECT_EQ(loop.pendingPostCount(), 0u);
}

// Dropping the last owner before the loop runs leaves the queued post with nothing to deliver to.
TEST_F(FrameRelayTest, AReleasedRelayDeliversNothing) {
  relay->renderFrame(frameAt(1));
  relay.reset();
  loop.runPending();
  EXPECT_TRUE(delivered.empty());
}

// Frames from another thread may be coalesced into any number of posts. The test therefore asserts
// only the final timestamp and the ascending order, not how many frames were delivered.
TEST_F(FrameRelayTest, FramesFromAnotherThreadArriveOnTheLoopNewestLast) {
  std::thread producer([this] {
    for (int i = 1; i <= 200; ++i) relay->renderFrame(frameAt(i));
  });
  producer.join();
  loop.runPending();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back(), 200);
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
}

}  // namespace
}  // namespace kv::peer
