/*
 * Checks ManualRunLoop, a run loop whose clocks move only when the test calls advance. schedule
 * returns a ScheduledTask that cancels its timer when cancelled, dropped or assigned over. advance
 * runs due timers in due-time order, then in scheduling order, with both clocks set to each
 * timer's due time. post queues work that runPending drains and that runs ahead of later timers;
 * waitForPost waits for a post from another thread. Each test keeps its handles alive for as long
 * as their timers must stay pending.
 */
#include "platform/manual_run_loop.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {

struct Log {
  std::vector<std::string> entries;
  std::vector<double> uptimes;
};

// Timers scheduled in this order; advancing by `step` must run exactly `expected` in that order.
struct OrderingRow {
  const char* name;
  std::vector<std::pair<std::string, double>> timers;  // label, delay
  double step;
  std::vector<std::string> expected;
};

// Names the row in test listings.
void PrintTo(const OrderingRow& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class ManualRunLoopOrdering : public ::testing::TestWithParam<OrderingRow> {};

TEST_P(ManualRunLoopOrdering, RunsDueTimersInDueTimeThenSchedulingOrder) {
  const auto& row = GetParam();
  ManualRunLoop loop;
  std::vector<std::string> ran;
  // The handles are kept because dropping one would cancel its timer before advance.
  std::vector<ScheduledTask> handles;
  for (const auto& [label, delay] : row.timers) {
    // The init-capture copies the label, since a structured binding cannot be captured directly
    // before C++20.
    handles.push_back(loop.schedule(delay, [&ran, label = label] { ran.push_back(label); }));
  }
  loop.advance(row.step);
  EXPECT_EQ(ran, row.expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Negative, NaN and infinite delays are taken as zero, so those timers run first. A negative step
// runs only timers already due. A zero delay still needs advance(0), and a timer due exactly at
// the step's end runs.
INSTANTIATE_TEST_SUITE_P(
    Table, ManualRunLoopOrdering,
    ::testing::Values(
        OrderingRow{"by_due_time", {{"c", 3}, {"a", 1}, {"b", 2}}, 5, {"a", "b", "c"}},
        OrderingRow{"ties_in_scheduling_order", {{"x", 2}, {"y", 2}, {"z", 2}}, 2, {"x", "y", "z"}},
        OrderingRow{"mixed_ties", {{"late", 2}, {"t1", 1}, {"t2", 1}}, 2, {"t1", "t2", "late"}},
        OrderingRow{"not_yet_due_stays", {{"a", 1}, {"b", 1.5}}, 1.25, {"a"}},
        OrderingRow{"due_exactly_at_step_end", {{"a", 1}}, 1, {"a"}},
        OrderingRow{"zero_delay_needs_advance_zero", {{"a", 0}}, 0, {"a"}},
        OrderingRow{"negative_counts_as_zero", {{"later", 0.5}, {"neg", -5}}, 1, {"neg", "later"}},
        OrderingRow{"nan_counts_as_zero", {{"later", 0.5}, {"nan", kNaN}}, 1, {"nan", "later"}},
        OrderingRow{"infinite_counts_as_zero", {{"later", 0.5}, {"inf", kInf}}, 1, {"inf", "later"}},
        OrderingRow{"negative_step_runs_only_due", {{"now", 0}, {"later", 1}}, -3, {"now"}},
        OrderingRow{"nothing_scheduled", {}, 10, {}}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(ManualRunLoop, EachTimerSeesTheClocksAtItsDueTime) {
  // The loop starts at uptime 50 and wall time 1000. Timer b, due after 0.5, sees 50.5 and 1000.5;
  // a sees 52 and 1002; both clocks then end at the step's end, 60 and 1010.
  ManualRunLoop loop(50, Date{1000});
  std::vector<std::pair<double, double>> seen;  // uptime, now
  auto record = [&] { seen.emplace_back(loop.uptime(), loop.now().since_reference); };
  auto a = loop.schedule(2, record);
  auto b = loop.schedule(0.5, record);
  loop.advance(10);
  EXPECT_EQ(seen, (std::vector<std::pair<double, double>>{{50.5, 1000.5}, {52, 1002}}));
  EXPECT_EQ(loop.uptime(), 60);
  EXPECT_EQ(loop.now(), Date{1010});
}

TEST(ManualRunLoop, TimersScheduledByATimerRunWithinTheSameStepWhenDue) {
  ManualRunLoop loop(0);
  std::vector<double> fired;
  ScheduledTask inner;
  ScheduledTask outer = loop.schedule(1, [&] {
    fired.push_back(loop.uptime());
    inner = loop.schedule(1, [&] { fired.push_back(loop.uptime()); });
  });
  // advance returns how many timers ran. The inner timer, scheduled at uptime 1 with delay 1, is
  // due at 2, past 1.5, so it waits for the next advance.
  EXPECT_EQ(loop.advance(1.5), 1u);
  EXPECT_EQ(fired, (std::vector<double>{1}));
  EXPECT_EQ(loop.advance(0.5), 1u);
  EXPECT_EQ(fired, (std::vector<double>{1, 2}));
}

TEST(ManualRunLoop, PostedWorkRunsBeforeLaterTimers) {
  ManualRunLoop loop;
  std::vector<std::string> ran;
  auto first = loop.schedule(1, [&] {
    ran.push_back("timer1");
    loop.post([&] { ran.push_back("posted-by-timer1"); });
  });
  auto second = loop.schedule(1, [&] { ran.push_back("timer2"); });
  loop.post([&] { ran.push_back("posted-before"); });
  // The post made before advance runs first. timer1's own post runs before timer2, though timer2
  // is due at the same time.
  loop.advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"posted-before", "timer1", "posted-by-timer1", "timer2"}));
}

TEST(ManualRunLoop, CancelledTimersNeverFire) {
  ManualRunLoop loop;
  int fired = 0;
  auto cancelled = loop.schedule(1, [&] { ++fired; });
  auto kept = loop.schedule(1, [&] { fired += 10; });
  EXPECT_TRUE(cancelled.isPending());
  cancelled.cancel();
  cancelled.cancel();  // idempotent
  EXPECT_FALSE(cancelled.isPending());
  // pendingTimerCount leaves out the cancelled timer.
  EXPECT_EQ(loop.pendingTimerCount(), 1u);
  loop.advance(2);
  EXPECT_EQ(fired, 10);
  EXPECT_FALSE(kept.isPending());
}

TEST(ManualRunLoop, DroppingTheHandleCancels) {
  ManualRunLoop loop;
  int fired = 0;
  { auto dropped = loop.schedule(1, [&] { ++fired; }); }
  auto replaced = loop.schedule(1, [&] { fired += 10; });
  replaced = loop.schedule(1, [&] { fired += 100; });  // assigning over a handle cancels the old work
  loop.advance(1);
  EXPECT_EQ(fired, 100);
}

TEST(ManualRunLoop, ATimerCanCancelALaterTieAndItself) {
  ManualRunLoop loop;
  std::vector<std::string> ran;
  ScheduledTask second;
  ScheduledTask first = loop.schedule(1, [&] {
    ran.push_back("first");
    // While its work runs, the handle reports nothing pending. Cancelling the tied second timer
    // from inside the first keeps it from running, though it was due in this step.
    EXPECT_FALSE(first.isPending());  // running work is no longer pending
    first.cancel();
    second.cancel();
  });
  second = loop.schedule(1, [&] { ran.push_back("second"); });
  loop.advance(1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
}

TEST(ManualRunLoop, RunPendingDrainsInPostingOrderIncludingNestedPosts) {
  ManualRunLoop loop;
  std::vector<int> ran;
  loop.post([&] {
    ran.push_back(1);
    loop.post([&] { ran.push_back(3); });
  });
  loop.post([&] { ran.push_back(2); });
  EXPECT_EQ(loop.pendingPostCount(), 2u);
  // Posts added during the drain run in the same call after the earlier ones, so three run and the
  // queue is then empty.
  EXPECT_EQ(loop.runPending(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.runPending(), 0u);
}

TEST(ManualRunLoop, PostIsSafeFromOtherThreadsAndKeepsEachThreadsOrder) {
  ManualRunLoop loop;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) loop.post([&seen, t, i] { seen[t].push_back(i); });
    });
  }
  for (auto& thread : threads) thread.join();
  // Everything runs here after the joins; posts from different threads interleave, but each
  // thread's posts keep their order.
  EXPECT_EQ(loop.runPending(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(ManualRunLoop, WaitingForAPostEndsWhenAnotherThreadPostsAndTimesOutOtherwise) {
  ManualRunLoop loop;
  // With nothing posted, a zero-length or negative wait returns false.
  EXPECT_FALSE(loop.waitForPost(0.01));
  EXPECT_FALSE(loop.waitForPost(-1));

  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.post([&ran] { ran = true; });
  });
  // Far longer than the poster takes: a wait that missed the post would run into it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.waitForPost(30));
  // Ending well under the 30 s limit shows the wait returned on the post rather than timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  poster.join();
  EXPECT_FALSE(ran) << "waiting runs nothing";
  EXPECT_TRUE(loop.waitForPost(0)) << "a pending task is there at once";
  loop.runPending();
  EXPECT_TRUE(ran);
}

TEST(ManualRunLoop, SetNowMovesOnlyTheWallClock) {
  ManualRunLoop loop(10, Date{500});
  int fired = 0;
  auto timer = loop.schedule(5, [&] { ++fired; });
  loop.setNow(Date{100});  // clock set backwards
  EXPECT_EQ(loop.now(), Date{100});
  EXPECT_EQ(loop.uptime(), 10);
  EXPECT_EQ(fired, 0);
  loop.setNow(Date{1e6});  // and far forwards: timers follow the monotonic clock
  EXPECT_EQ(fired, 0);
  // nextTimerDelay is counted on the monotonic clock, so setNow leaves it at 5; with no timer
  // pending it is nullopt.
  EXPECT_EQ(loop.nextTimerDelay(), 5);
  loop.advance(5);
  EXPECT_EQ(fired, 1);
  // advance carries the wall clock forward from the value setNow gave it.
  EXPECT_EQ(loop.now(), Date{1e6 + 5});
  EXPECT_EQ(loop.nextTimerDelay(), std::nullopt);
}

TEST(ManualRunLoop, HandlesOutlivingTheLoopAreSafe) {
  ScheduledTask handle;
  {
    ManualRunLoop loop;
    handle = loop.schedule(1, [] {});
  }
  // Once the loop is gone, the handle reports nothing pending, and cancel can still be called on
  // it.
  EXPECT_FALSE(handle.isPending());
  handle.cancel();
}

}  // namespace
}  // namespace kv::platform
