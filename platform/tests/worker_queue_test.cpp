#include "platform/worker_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <memory>
#include <string>
#include <utility>

namespace kv::platform {
namespace {

TEST(WorkerQueue, ThreadsAreNamedAfterTheLabelsEndAndTheWholeLabelIsFoundByThreadId) {
  const struct {
    const char* label;
    const char* name;
  } cases[] = {
      {"short.label", "short.label"},
      {"com.velloran.quenda.crashnest.mac.logging", "mac.logging"},
      {"com.velloran.quenda.crashnest.mac.binary-images", "binary-images"},
      {"com.velloran.VDTCORUploadCoordinator", "VDTCORUploadCoo"},
      {"com.quenda.utility", "quenda.utility"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workerQueueThreadName(c.label), c.name) << c.label;

  const std::string label = "com.velloran.quenda.crashnest.mac.exception";
  SerialQueue queue(label);
  pid_t tid = 0;
  char name[16] = {};
  ASSERT_TRUE(queue.sync([&] {
    tid = static_cast<pid_t>(::gettid());
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  }));
  EXPECT_STREQ(name, "mac.exception");
  char found[128];
  ASSERT_TRUE(workerQueueLabelOfThread(tid, found, sizeof found));
  EXPECT_EQ(std::string(found), label);
  char cut[8];
  ASSERT_TRUE(workerQueueLabelOfThread(tid, cut, sizeof cut));
  EXPECT_STREQ(cut, "com.vel");
  EXPECT_FALSE(workerQueueLabelOfThread(static_cast<pid_t>(::gettid()), found, sizeof found));
  EXPECT_STREQ(found, "");
}

TEST(WorkerQueue, SyncOnItsOwnThreadIsRefusedAndRunsNothing) {
  SerialQueue queue("test.sync");
  std::promise<std::pair<bool, bool>> outcome;
  queue.post([&] {
    bool ran = false;
    const bool accepted = queue.sync([&] { ran = true; });
    outcome.set_value({accepted, ran});
  });
  EXPECT_EQ(outcome.get_future().get(), std::make_pair(false, false));
  bool ran = false;
  EXPECT_TRUE(queue.sync([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(WorkerQueue, RunsPostedTasksInOrderAndTimersByDueTime) {
  SerialQueue queue("test.order");
  std::string order;
  queue.post_after(0.03, [&] { order += "c"; });
  queue.post_after(0.01, [&] { order += "b"; });
  queue.post([&] { order += "a"; });
  std::promise<void> done;
  queue.post_after(0.05, [&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(order, "abc");
}

// A task that blocks (a keyring asking for its password) holds only the queue; what is queued
// behind it still runs, in order, before the queue goes: a queued write is never lost.
TEST(WorkerQueue, ABlockedTaskHoldsOnlyTheQueueAndWhatIsQueuedRunsBeforeItGoes) {
  std::vector<int> order;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  bool on_caller = false;
  const auto caller = std::this_thread::get_id();
  {
    SerialQueue queue("test.blocked");
    queue.post([&] {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      on_caller = std::this_thread::get_id() == caller;
      order.push_back(0);
    });
    for (int i = 1; i <= 50; ++i) queue.post([&, i] { order.push_back(i); });
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(order.empty());
      open = true;
    }
    opened.notify_all();
  }
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(on_caller);
}

// Also while post() is still returning on the posting thread (repeated: under the thread
// sanitizer a post that touches the queue after handing the task over is caught).
TEST(WorkerQueue, MayBeDestroyedByItsOwnLastTask) {
  for (int i = 0; i < 50; ++i) {
    auto queue = std::make_shared<SerialQueue>("test.self");
    std::promise<void> done;
    auto* raw = queue.get();
    raw->post([queue = std::move(queue), &done]() mutable {
      queue.reset();  // the queue goes away on its own thread
      done.set_value();
    });
    done.get_future().wait();
  }
}

}  // namespace
}  // namespace kv::platform
