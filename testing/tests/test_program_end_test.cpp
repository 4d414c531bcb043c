// The end of a test program whose tests all passed, with a queue still busy: the program fails
// and names the queue; with every queue at rest it ends with its tests' result.

#include "testing/test_program_end.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/worker_queue.h"

namespace kv::test_support {
namespace {

[[noreturn]] void endWithABlockedQueue() {
  // Made for the program's life, as the reporting stack's queues are.
  auto* queue = new platform::SerialQueue("test.program-end.blocked");
  auto* never = new std::promise<void>;
  queue->post([released = never->get_future().share()] { released.wait(); });
  std::_Exit(endTestProgram(0, 0.2));
}

[[noreturn]] void endWithQueuesAtRest(int result) {
  platform::SerialQueue queue("test.program-end.idle");
  queue.post([] {});
  std::_Exit(endTestProgram(result, 5));
}

TEST(TestProgramEnd, AQueueStillBusyAtTheEndFailsTheProgramAndIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endWithABlockedQueue(), ::testing::ExitedWithCode(1),
              "still busy after 0.2 s at the test program's end; the program fails:\n"
              "  test\\.program-end\\.blocked: 0 waiting, a task running on thread [0-9]+ for [0-9]+ ms\n$");
  EXPECT_EXIT(endWithQueuesAtRest(0), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(endWithQueuesAtRest(3), ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace kv::test_support
