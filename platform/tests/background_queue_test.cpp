// The background queue: tasks run off the calling thread, one at a time in queued order, a
// blocked task holds only the queue, results come back on the loop, and what is still queued
// runs before the queue goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/background_queue.h"
#include "platform/manual_run_loop.h"

namespace kv::platform {
namespace {

TEST(BackgroundQueue, RunsTasksInOrderOffTheCallingThreadAndFinishesThemBeforeItGoes) {
  std::vector<int> order;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  {
    BackgroundQueue queue;
    // The first task blocks, as a keyring prompt does: queuing more does not wait for it.
    queue.run([&] {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      if (std::this_thread::get_id() == caller) on_caller = true;
      order.push_back(0);
    });
    for (int i = 1; i <= 50; ++i) queue.run([&, i] { order.push_back(i); });
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(order.empty());
      open = true;
    }
    opened.notify_all();
  }  // the destructor runs the 50 still queued
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(on_caller);
}

TEST(BackgroundQueue, RunOffLoopHandsTheResultToTheLoopOrRunsAtOnceWithoutAQueue) {
  ManualRunLoop loop;
  std::optional<int> got;
  {
    BackgroundQueue queue;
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
