/*
 * Waits on the count's condition until it drops to zero or below, either without end or until a
 * deadline.
 */
#include "platform/work_count.h"

#include <algorithm>
#include <chrono>

namespace kv::platform {

bool WorkCount::waitUntilNone(std::optional<double> seconds) {
  std::unique_lock lock(mutex_);
  const auto none = [this] { return count_ <= 0; };
  if (!seconds) {
    none_left_.wait(lock, none);
    return true;
  }
  // A negative timeout is clamped to zero, so the wait only checks the count once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(std::max(0.0, *seconds)));
  return none_left_.wait_until(lock, deadline, none);
}

}  // namespace kv::platform
