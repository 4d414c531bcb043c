#pragma once

#include <functional>
#include <memory>

#include "platform/date.h"

namespace kv::platform {

// A handle on work scheduled with RunLoop::schedule. Cancelling is idempotent and, on the
// loop's own thread, guarantees the work never runs. Destroying the handle cancels too, so an
// owner that drops its timer field drops the timer: nothing fires into a destroyed object.
class ScheduledTask {
 public:
  ScheduledTask() = default;
  explicit ScheduledTask(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
  ScheduledTask(ScheduledTask&&) noexcept = default;
  ScheduledTask& operator=(ScheduledTask&& other) noexcept {
    if (this != &other) {
      cancel();
      cancelled_ = std::move(other.cancelled_);
    }
    return *this;
  }
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;
  ~ScheduledTask() { cancel(); }

  void cancel() {
    if (cancelled_) *cancelled_ = true;
    cancelled_.reset();
  }
  // True while the work is scheduled and neither cancelled nor run.
  bool isPending() const { return cancelled_ && !*cancelled_; }

 private:
  std::shared_ptr<bool> cancelled_;
};

// The main loop as the timed logic sees it: one thread runs every posted and scheduled task,
// one at a time, so state touched only from tasks needs no lock.
//
// post() may be called from any thread; schedule() and the clocks from the loop's thread.
// Tasks posted from one thread run in the order they were posted; scheduled tasks run in the
// order of their due time (ties in scheduling order).
class RunLoop {
 public:
  using Task = std::function<void()>;

  virtual ~RunLoop() = default;

  virtual void post(Task task) = 0;
  // Runs `task` on the loop after `delay_seconds` (negative or non-finite counts as 0).
  [[nodiscard]] virtual ScheduledTask schedule(double delay_seconds, Task task) = 0;

  // Monotonic seconds (system uptime); never goes back, unaffected by clock changes.
  virtual double uptime() const = 0;
  // Wall-clock now.
  virtual Date now() const = 0;
};

}  // namespace kv::platform
