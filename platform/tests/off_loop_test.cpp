// Work off the main loop: results come back on the loop, or at once without a queue.

#include "platform/off_loop.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/manual_run_loop.h"
#include "platform/worker_queue.h"

namespace kv::platform {
namespace {

TEST(OffLoop, TheResultComesBackOnTheLoopOrAtOnceWithoutAQueue) {
  ManualRunLoop loop;
  std::optional<int> got;
  {
    SerialQueue queue("test.off-loop");
    runOffLoop(&queue, loop, [] { return 7; }, [&](int value) { got = value; });
    ASSERT_TRUE(loop.waitForPost(5));
    EXPECT_FALSE(got);  // not before the loop runs it
  }
  loop.runPending();
  EXPECT_EQ(got, 7);

  runOffLoop(nullptr, loop, [] { return 8; }, [&](int value) { got = value; });
  EXPECT_EQ(got, 8);
  EXPECT_EQ(loop.pendingPostCount(), 0u);
}

}  // namespace
}  // namespace kv::platform
