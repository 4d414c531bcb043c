#include "testing/manual_executor.h"

#include <utility>

namespace kv::test_support {

void ManualExecutor::post(Task task) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(task));
}

void ManualExecutor::post_after(double seconds, Task task) {
  std::lock_guard lock(mutex_);
  if (!(seconds > 0)) seconds = 0;
  delayed_.emplace(now_ + seconds, std::move(task));
}

bool ManualExecutor::isCurrent() const {
  std::lock_guard lock(mutex_);
  return running_thread_ == std::this_thread::get_id();
}

int ManualExecutor::runUntilIdle() {
  int ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      while (!delayed_.empty() && delayed_.begin()->first <= now_) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      if (ready_.empty()) return ran;
      task = std::move(ready_.front());
      ready_.pop_front();
      running_thread_ = std::this_thread::get_id();
    }
    task();
    ++ran;
    std::lock_guard lock(mutex_);
    running_thread_ = {};
  }
}

void ManualExecutor::advance(double seconds) {
  double target = 0;
  {
    std::lock_guard lock(mutex_);
    target = now_ + seconds;
  }
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (delayed_.empty() || delayed_.begin()->first > target) {
        now_ = target;
        break;
      }
      now_ = delayed_.begin()->first;
    }
    runUntilIdle();
  }
  runUntilIdle();
}

std::size_t ManualExecutor::ready() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return delayed_.size();
}

double ManualExecutor::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

}  // namespace kv::test_support
