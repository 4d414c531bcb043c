#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/executor.h"

namespace kv::test_support {

// An executor that runs nothing on its own: the test runs what is ready and moves its clock. A
// test sees that work was handed to it rather than done in the call, and what the call did
// meanwhile.
class ManualExecutor : public platform::Executor {
 public:
  void post(Task task) override;
  void post_after(double seconds, Task task) override;
  bool isCurrent() const override;

  // Runs ready tasks (and those they post) until none is left; returns how many ran.
  int runUntilIdle();
  // Moves the clock by `seconds`, running every task that falls due on the way, in due order.
  void advance(double seconds);
  // Tasks ready to run now.
  std::size_t ready() const;
  // Delayed tasks not yet due.
  std::size_t pendingTimers() const;
  double now() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Task> ready_;
  std::multimap<double, Task> delayed_;
  double now_ = 0;
  std::thread::id running_thread_;
};

}  // namespace kv::test_support
