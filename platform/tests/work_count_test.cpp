#include "platform/work_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kv::platform {
namespace {

TEST(WorkCount, AWaitEndsWhenTheLastPieceOfWorkLeavesOnAnotherThread) {
  WorkCount work;
  EXPECT_TRUE(work.waitUntilNone(0));  // nothing under way
  work.enter();
  work.enter();
  EXPECT_FALSE(work.waitUntilNone(0.01));
  std::thread([&] { work.leave(); }).join();
  EXPECT_FALSE(work.waitUntilNone(0.01));  // one still under way
  std::thread last([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    work.leave();
  });
  EXPECT_TRUE(work.waitUntilNone());  // without a limit: until the last one leaves
  last.join();
}

}  // namespace
}  // namespace kv::platform
