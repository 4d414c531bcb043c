#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kv::platform {

// How many pieces of work are under way, and a wait for the moment none is: work that ends on
// threads of its own (a join, a promise settling) while someone must not go on before it has.
// Any thread. An instance that work may still leave during the process's end is made with new
// and never destroyed.
class WorkCount {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_left_.notify_all();
  }
  // Waits until no work is under way, for `seconds` at most when given; false when some still is.
  bool waitUntilNone(std::optional<double> seconds = std::nullopt);

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  long count_ = 0;
};

}  // namespace kv::platform
