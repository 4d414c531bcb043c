#include "platform/worker_queue.h"
#include "platform/worker_queue_exit.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// The end of the process's queues, with work in hand on each: a chain of tasks that hops from
// queue to queue, a timer that posts itself again, a delayed task far from due. Each case runs
// in a process of its own (the stop is the process's), which tells how it went by its exit code
// and its error output.
void stopWithBusyQueues() {
  int failures = 0;
  const auto check = [&](bool holds, const char* what) {
    if (!holds) {
      std::fprintf(stderr, "does not hold: %s\n", what);
      ++failures;
    }
  };
  auto upstream = std::make_unique<SerialQueue>("test.stop.upstream");
  auto downstream = std::make_unique<SerialQueue>("test.stop.downstream");
  auto pool = std::make_unique<ConcurrentQueue>("test.stop.pool", 3);
  std::mutex mutex;
  std::vector<pid_t> threads;
  const auto note_thread = [&] {
    std::lock_guard lock(mutex);
    threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
  };
  std::atomic<int> chain_done{0};
  std::atomic<bool> far_timer_ran{false};
  std::atomic<int> ticks{0};
  // Ten chains, each a few steps over the three queues, every step a moment of work.
  for (int chain = 0; chain < 10; ++chain) {
    upstream->post([&] {
      note_thread();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      downstream->post([&] {
        note_thread();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pool->post([&] {
          note_thread();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          upstream->post([&] { chain_done.fetch_add(1); });
        });
      });
    });
  }
  std::function<void()> tick = [&] {
    note_thread();
    ticks.fetch_add(1);
    downstream->post_after(0.001, tick);
  };
  downstream->post(tick);
  upstream->post_after(3600, [&] { far_timer_ran = true; });

  check(stopWorkerQueuesForExit(60), "the queues come to rest");
  check(chain_done == 10, "every chain posted before the stop ran to its end");
  check(!far_timer_ran, "a delayed task not yet due is dropped");
  const int ticks_at_stop = ticks;
  {
    std::lock_guard lock(mutex);
    for (const pid_t tid : threads) {
      char label[128];
      check(!workerQueueLabelOfThread(tid, label, sizeof label), "no thread of a queue is left");
      check(!std::filesystem::exists("/proc/self/task/" + std::to_string(tid)), "every queue thread has ended");
    }
  }
  // Refused from now on: no thread is left that could run anything.
  bool ran = false;
  check(!downstream->sync([&] { ran = true; }), "sync is refused");
  pool->post([&] { ran = true; });
  upstream->post_after(0.001, [&] { ran = true; });
  check(!ran, "nothing posted after the stop runs");
  check(ticks == ticks_at_stop, "the timer does not come back");
  // The queue objects go afterwards, as static objects do, with no thread to wait for.
  upstream.reset();
  downstream.reset();
  pool.reset();
  std::_Exit(failures == 0 ? 0 : 1);
}

// A task that does not finish within the bound: the stop says so and waits for no thread, and
// what was busy is named (the queue, what waits on it, the thread of the task that runs); the
// queue takes nothing new, and goes once the task has finished.
void stopWithABlockedTask() {
  int failures = 0;
  auto queue = std::make_unique<SerialQueue>("test.stop.blocked");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> later_ran{false};
  std::atomic<pid_t> blocked_thread{0};
  queue->post([released, &blocked_thread] {
    blocked_thread = static_cast<pid_t>(::gettid());
    released.wait();
  });
  queue->post([&] { later_ran = true; });  // waits behind the blocked task
  if (stopWorkerQueuesForExit(0.2)) {
    std::fprintf(stderr, "does not hold: the stop tells that a task did not finish\n");
    ++failures;
  }
  const std::vector<std::string> busy = busyWorkerQueues();
  const std::string expected =
      "test.stop.blocked: 1 waiting, a task running on thread " + std::to_string(blocked_thread.load()) + " for ";
  if (busy.size() != 1 || busy.front().rfind(expected, 0) != 0) {
    std::fprintf(stderr, "does not hold: the busy queue is named (%s)\n", busy.empty() ? "none" : busy.front().c_str());
    ++failures;
  }
  bool ran = false;
  if (queue->sync([&] { ran = true; }) || ran) {
    std::fprintf(stderr, "does not hold: nothing new is taken after the stop\n");
    ++failures;
  }
  release.set_value();
  // Past the end's deadline a queue waits for no thread: this one goes once its thread has ended.
  const std::string task = "/proc/self/task/" + std::to_string(blocked_thread.load());
  while (std::filesystem::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  queue.reset();
  std::_Exit(failures == 0 ? 0 : 1);
}

// Queues destroyed once the process's end has begun, as the program's objects go: one whose task
// never finishes (a call to a service that has gone) is let go at the end's deadline, named in
// the log, and the rest of the end goes on; an idle one still ends its threads. Before the end
// a destroyed queue waits for its work, however long it takes.
void destroyQueuesAtTheEnd() {
  ::alarm(20);  // a join without a bound would hang here for ever
  int failures = 0;
  auto blocked = std::make_unique<SerialQueue>("test.end.blocked");
  auto idle = std::make_unique<ConcurrentQueue>("test.end.idle", 2);
  std::promise<void> never;
  std::atomic<pid_t> blocked_thread{0};
  blocked->post([released = never.get_future().share(), &blocked_thread] {
    blocked_thread = static_cast<pid_t>(::gettid());
    released.wait();
  });
  {
    SerialQueue before("test.end.before");
    before.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  }
  beginProcessExit(0.3);
  beginProcessExit(3600);  // the first deadline holds
  std::vector<pid_t> idle_threads;
  std::mutex mutex;
  for (int i = 0; i < 4; ++i) {
    idle->post([&] {
      std::lock_guard lock(mutex);
      idle_threads.push_back(static_cast<pid_t>(::gettid()));
    });
  }
  idle.reset();
  for (const pid_t tid : idle_threads) {
    if (std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) {
      std::fprintf(stderr, "does not hold: an idle queue's threads end with it\n");
      ++failures;
    }
  }
  blocked.reset();
  if (!std::filesystem::exists("/proc/self/task/" + std::to_string(blocked_thread.load()))) {
    std::fprintf(stderr, "does not hold: the busy thread is left running\n");
    ++failures;
  }
  std::fflush(nullptr);
  std::_Exit(failures == 0 ? 0 : 1);
}

// From a queue's own thread the stop could never join that thread: refused.
void stopFromAQueueThread() {
  SerialQueue queue("test.stop.own");
  std::atomic<bool> refused{false};
  if (!queue.sync([&] { refused = !stopWorkerQueuesForExit(1); })) std::_Exit(2);
  std::_Exit(refused ? 0 : 1);
}

TEST(WorkerQueue, StoppedForTheProcesssEndEndsEveryThreadAfterTheWorkInHandAndRefusesWhatComesLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWithBusyQueues(), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(stopWithABlockedTask(), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(stopFromAQueueThread(), ::testing::ExitedWithCode(0), "^$");
}

// A step of the end with no bound of its own (here a wait that never ends, as on a peer that has
// gone): the watch armed before the end began cuts it past the deadline and its grace, with the
// status the program gives.
[[noreturn]] void hangInTheEnd() {
  ::alarm(20);
  endProcessPastExitDeadline(0.2, [] { return 5; });
  endProcessPastExitDeadline(0, [] { return 6; });  // the first watch holds
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing is cut before the end begins
  beginProcessExit(0.1);
  std::promise<void>().get_future().wait();
  std::_Exit(1);
}

TEST(WorkerQueue, AStepOfTheProcesssEndWithNoBoundIsCutPastTheDeadlineWithTheProgramsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hangInTheEnd(), ::testing::ExitedWithCode(5),
              "^[^\n]*the program's end has passed its time limit in a step with no bound of its own; it ends now\n$");
}

TEST(WorkerQueue, DestroyedAfterTheProcesssEndHasBegunWaitsForItsThreadsOnlyUntilTheEndsDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(destroyQueuesAtTheEnd(), ::testing::ExitedWithCode(0),
              "^[^\n]*test\\.end\\.blocked: 0 waiting, a task running on thread [0-9]+ for [0-9]+ ms is still busy at "
              "the end's time limit; its threads are left to end with the process\n$");
}

}  // namespace
}  // namespace kv::platform
