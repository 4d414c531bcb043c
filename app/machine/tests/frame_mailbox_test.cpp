/*
 * Tests FrameMailbox, which hands the newest posted frame to on_frame on the run loop. A post
 * queues at most one delivery at a time; posts made before that delivery runs replace the waiting
 * frame and are counted as replaced. Frames from any stream other than the active one are dropped.
 * reset discards the waiting frame and turns deliveries already queued into no-ops, and a delivery
 * that outlives the mailbox also does nothing. ManualRunLoop lets each test count and run the
 * queued posts itself.
 */
#include "app/machine/frame_mailbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/machine/fake_capture_source.h"
#include "platform/manual_run_loop.h"

namespace kv::machine {
namespace {

struct Delivered {
  platform::PixelBufferRef frame;
  std::int64_t timestamp_ns;
};

class FrameMailboxTest : public ::testing::Test {
 protected:
  // The tests use the stream only for its address, which post compares with the active stream; its
  // output is an empty weak pointer.
  std::shared_ptr<FakeCaptureStream> makeStream() {
    return std::make_shared<FakeCaptureStream>(loop, ContentFilter{}, StreamConfiguration{},
                                               std::weak_ptr<CaptureStreamOutput>());
  }
  static platform::PixelBufferRef frame() { return std::make_shared<platform::PixelBuffer>(4, 4); }

  void SetUp() override {
    // Records each delivery and its timestamp so a test can check which frame arrived.
    mailbox->on_frame = [this](platform::PixelBufferRef f, std::int64_t ts) { delivered.push_back({std::move(f), ts}); };
  }

  platform::ManualRunLoop loop;
  std::shared_ptr<FrameMailbox> mailbox = std::make_shared<FrameMailbox>(loop);
  std::vector<Delivered> delivered;
};

TEST_F(FrameMailboxTest, TwoPostsBeforeTheMainLoopRunsDeliverOnlyTheNewest) {
  auto stream = makeStream();
  mailbox->setActiveStream(stream);
  auto first = frame();
  auto second = frame();
  mailbox->post(first, 100, stream.get());
  mailbox->post(second, 200, stream.get());
  EXPECT_EQ(loop.pendingPostCount(), 1u);  // one hand-off outstanding, not two

  loop.runPending();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].frame, second);
  EXPECT_EQ(delivered[0].timestamp_ns, 200);
  EXPECT_EQ(mailbox->statistics().replaced, 1u);
}

TEST_F(FrameMailboxTest, AResetWhileADeliveryIsQueuedDeliversNothing) {
  auto stream = makeStream();
  mailbox->setActiveStream(stream);
  mailbox->post(frame(), 100, stream.get());
  mailbox->reset();
  loop.runPending();
  EXPECT_TRUE(delivered.empty());
}

TEST_F(FrameMailboxTest, AfterAResetTheNextPostSchedulesAFreshDeliveryAndTheStaleOneDoesNothing) {
  auto old_stream = makeStream();
  mailbox->setActiveStream(old_stream);
  mailbox->post(frame(), 100, old_stream.get());  // queues a delivery for generation 0

  mailbox->reset();
  auto new_stream = makeStream();
  mailbox->setActiveStream(new_stream);
  auto fresh = frame();
  mailbox->post(fresh, 300, new_stream.get());
  // The stale delivery from before the reset is still queued next to the fresh one, but only the
  // fresh one may deliver.
  EXPECT_EQ(loop.pendingPostCount(), 2u);

  loop.runPending();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].frame, fresh);
  EXPECT_EQ(delivered[0].timestamp_ns, 300);
}

TEST_F(FrameMailboxTest, FramesOfAnyStreamButTheActiveOneAreDropped) {
  auto active = makeStream();
  auto other = makeStream();
  mailbox->post(frame(), 1, active.get());  // nothing active yet
  mailbox->setActiveStream(active);
  mailbox->post(frame(), 2, other.get());
  loop.runPending();
  EXPECT_TRUE(delivered.empty());
  // Dropped frames queue nothing at all.
  EXPECT_EQ(loop.pendingPostCount(), 0u);

  mailbox->post(frame(), 3, active.get());
  loop.runPending();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].timestamp_ns, 3);
}

TEST_F(FrameMailboxTest, EachDeliveryReopensTheSlotForTheNextPost) {
  auto stream = makeStream();
  mailbox->setActiveStream(stream);
  for (std::int64_t ts = 1; ts <= 3; ++ts) {
    mailbox->post(frame(), ts, stream.get());
    loop.runPending();
  }
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].timestamp_ns, 3);
  EXPECT_EQ(mailbox->statistics().delivered, 3u);
}

TEST_F(FrameMailboxTest, ADeliveryQueuedForAMailboxThatIsGoneDoesNothing) {
  auto stream = makeStream();
  mailbox->setActiveStream(stream);
  mailbox->post(frame(), 1, stream.get());
  mailbox.reset();
  // The queued post still runs, which is why the count is one, but it finds the mailbox gone.
  EXPECT_EQ(loop.runPending(), 1u);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(FrameMailboxTest, PostsFromACaptureThreadNeverQueueMoreThanOneDelivery) {
  auto stream = makeStream();
  mailbox->setActiveStream(stream);
  // All 1000 posts finish before the loop runs, so 999 are replaced and the one delivery carries
  // timestamp 1000.
  std::thread capture([&] {
    for (std::int64_t ts = 1; ts <= 1000; ++ts) mailbox->post(frame(), ts, stream.get());
  });
  capture.join();
  EXPECT_EQ(loop.pendingPostCount(), 1u);
  loop.runPending();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].timestamp_ns, 1000);
  EXPECT_EQ(mailbox->statistics().replaced, 999u);
}

}  // namespace
}  // namespace kv::machine
