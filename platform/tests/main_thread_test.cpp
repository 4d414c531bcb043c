/*
 * Checks the main-thread check. After markMainThread, KV_ASSERT_MAIN_THREAD passes on the marked
 * thread and ends the process with a message naming the calling function when reached from another
 * thread. isMainThread follows the thread marked last.
 */
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv::platform {
namespace {

void checkedEntryPoint() { KV_ASSERT_MAIN_THREAD(); }

TEST(MainThreadCheckDeathTest, ACallFromAnotherThreadIsCaught) {
  if (!platform::kThreadChecks) GTEST_SKIP() << "this build leaves the main-loop check out";
  // The statement starts a thread, and the threadsafe style re-runs the test binary for the death
  // test rather than forking a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        markMainThread();
        checkedEntryPoint();  // the marked thread passes
        std::thread other([] { checkedEntryPoint(); });
        other.join();
      },
      "checkedEntryPoint.*called off the main loop's thread");
}

TEST(MainThreadCheck, TheMarkedThreadPasses) {
  std::thread loop([] {
    markMainThread();
    EXPECT_TRUE(isMainThread());
    checkedEntryPoint();
  });
  loop.join();
  EXPECT_FALSE(isMainThread());
  // The other thread's mark took the role from this one, so it is marked again.
  markMainThread();  // give the test thread back to later cases
  EXPECT_TRUE(isMainThread());
}

}  // namespace
}  // namespace kv::platform
