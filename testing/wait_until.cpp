/*
 * Polls until the condition holds or a steady-clock deadline passes; the condition is checked
 * before the deadline on each round, so one that turns true by the last round still counts.
 */
#include "testing/wait_until.h"

#include <chrono>
#include <thread>

#include "platform/manual_run_loop.h"

namespace kv::test_support {

bool waitUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (step) {
      step();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Runs the loop's posted work inside each check, so the check sees what that work just did.
bool waitUntil(platform::ManualRunLoop& loop, const std::function<bool()>& done, double seconds) {
  return waitUntil(
      [&] {
        loop.runPending();
        return done();
      },
      seconds);
}

}  // namespace kv::test_support
