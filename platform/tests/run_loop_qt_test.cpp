#include "platform/run_loop_qt.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {

// Each test gets its own application object; they run one at a time in the process.
class QtRunLoopTest : public ::testing::Test {
 protected:
  QtRunLoopTest() : app_(argc_, argv_) {}

  // Runs the event loop until `done` holds; a generous safety stop keeps a broken loop from
  // hanging the suite (it is not a timing assertion: passing runs never come near it).
  template <typename Done>
  void runUntil(Done done) {
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, &app_, [] { QCoreApplication::exit(1); });
    safety.start(20000);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app_, [&] {
      if (done()) QCoreApplication::exit(0);
    });
    poll.start(1);
    ASSERT_EQ(QCoreApplication::exec(), 0) << "the loop did not get there";
  }

  int argc_ = 1;
  char arg0_[16] = "platform-tests";
  char* argv_[2] = {arg0_, nullptr};
  QCoreApplication app_;
  RunLoopQt loop_;
};

TEST_F(QtRunLoopTest, PostedTasksRunInOrderOnTheLoop) {
  std::vector<int> ran;
  loop_.post([&] {
    ran.push_back(1);
    loop_.post([&] { ran.push_back(3); });
  });
  loop_.post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());  // nothing runs inline
  runUntil([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(QtRunLoopTest, PostFromOtherThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::vector<int>> seen(kThreads);
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> off_thread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        loop_.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  runUntil([&] {
    for (const auto& s : seen) {
      if (s.size() != kPerThread) return false;
    }
    return true;
  });
  EXPECT_EQ(off_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(QtRunLoopTest, TimersRunInDueOrderTiesInSchedulingOrder) {
  std::vector<std::string> ran;
  std::vector<ScheduledTask> handles;
  handles.push_back(loop_.schedule(0.020, [&] { ran.push_back("late"); }));
  handles.push_back(loop_.schedule(0, [&] { ran.push_back("tie1"); }));
  handles.push_back(loop_.schedule(-1, [&] { ran.push_back("tie2"); }));
  handles.push_back(loop_.schedule(0.005, [&] { ran.push_back("soon"); }));
  runUntil([&] { return ran.size() == 4; });
  EXPECT_EQ(ran, (std::vector<std::string>{"tie1", "tie2", "soon", "late"}));
  for (const auto& handle : handles) EXPECT_FALSE(handle.isPending());
}

TEST_F(QtRunLoopTest, ATimerNeverFiresBeforeItsDelay) {
  double scheduled_at = loop_.uptime();
  double ran_at = 0;
  auto timer = loop_.schedule(0.0105, [&] { ran_at = loop_.uptime(); });
  runUntil([&] { return ran_at != 0; });
  EXPECT_GE(ran_at - scheduled_at, 0.0105);
}

TEST_F(QtRunLoopTest, CancelledAndDroppedTimersNeverFire) {
  int fired = 0;
  bool marker = false;
  auto cancelled = loop_.schedule(0, [&] { fired += 1; });
  { auto dropped = loop_.schedule(0, [&] { fired += 10; }); }
  auto kept = loop_.schedule(0.002, [&] { marker = true; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.isPending());
  EXPECT_TRUE(kept.isPending());
  runUntil([&] { return marker; });
  EXPECT_EQ(fired, 0);
}

TEST_F(QtRunLoopTest, CancelledTimersDoNotPileUp) {
  std::vector<ScheduledTask> handles;
  // A watchdog pattern: every event re-arms a long timer.
  ScheduledTask watchdog;
  for (int i = 0; i < 3000; ++i) watchdog = loop_.schedule(3600, [] {});
  EXPECT_LT(loop_.heldTimerCount(), 200u);
  EXPECT_TRUE(watchdog.isPending());
}

TEST_F(QtRunLoopTest, WorkPendingAtDestructionIsDropped) {
  int ran = 0;
  ScheduledTask timer;
  {
    RunLoopQt short_lived;
    short_lived.post([&] { ++ran; });
    timer = short_lived.schedule(0, [&] { ++ran; });
  }
  EXPECT_FALSE(timer.isPending());
  bool marker = false;
  loop_.post([&] { marker = true; });
  runUntil([&] { return marker; });
  EXPECT_EQ(ran, 0);
}

TEST_F(QtRunLoopTest, ClocksAreMonotonicAndWallClock) {
  const double first = loop_.uptime();
  EXPECT_GE(loop_.uptime(), first);
  const double unix_now = static_cast<double>(::time(nullptr));
  EXPECT_NEAR(loop_.now().unixSeconds(), unix_now, 2.0);
}

}  // namespace
}  // namespace kv::platform
