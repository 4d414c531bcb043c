#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "platform/executor.h"

namespace kv::test_support {

// An executor whose tasks wait until the test runs them, on the test's own thread: a test sees
// that work was handed to the executor rather than done in the call, and what the call did
// meanwhile. Delays are ignored.
class HeldExecutor : public platform::Executor {
 public:
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  void post_after(double, Task task) override { post(std::move(task)); }
  bool isCurrent() const override { return false; }

  std::size_t waiting() const { return tasks_.size(); }
  // Runs the waiting tasks, and those they post, in order.
  void runAll() {
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<Task> tasks_;
};

}  // namespace kv::test_support
