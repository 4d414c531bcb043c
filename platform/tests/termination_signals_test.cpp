#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"

namespace kv::platform {
namespace {

void earlierHandler(int) {}

TEST(TerminationSignalsTest, EachSignalReachesTheHandlerOnTheLoop) {
  ManualRunLoop loop;
  std::vector<int> seen;
  TerminationSignals signals(loop, [&](int number) { seen.push_back(number); });
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(raise(number), 0);
    ASSERT_TRUE(test_support::waitUntil(loop, [&] { return !seen.empty() && seen.back() == number; })) << number;
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

TEST(TerminationSignalsTest, SignalsAreCaughtNotIgnored) {
  ManualRunLoop loop;
  TerminationSignals signals(loop, [](int) {});
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current = {};
    ASSERT_EQ(sigaction(number, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    EXPECT_NE(current.sa_handler, SIG_DFL);
  }
}

TEST(TerminationSignalsTest, DestructionRestoresEarlierDispositions) {
  struct sigaction mine = {};
  mine.sa_handler = earlierHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved[3] = {};
  const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(numbers[i], &mine, &saved[i]), 0);
  {
    ManualRunLoop loop;
    TerminationSignals signals(loop, [](int) {});
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction current = {};
    ASSERT_EQ(sigaction(numbers[i], &saved[i], &current), 0);
    EXPECT_EQ(current.sa_handler, earlierHandler);
  }
}

TEST(TerminationSignalsTest, WorkPostedBeforeDestructionNeverRuns) {
  ManualRunLoop loop;
  int calls = 0;
  {
    TerminationSignals signals(loop, [&](int) { ++calls; });
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(test_support::waitUntil([&] { return loop.pendingPostCount() > 0; }, 10));
  }
  loop.runPending();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kv::platform
