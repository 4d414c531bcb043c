#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/date.h"
#include "platform/run_loop.h"

namespace kv::platform {

// A run loop for tests: nothing runs until the test says so, and time moves only when the
// test advances it, so every timeout and deadline is exercised without waiting.
//
// The monotonic clock (`uptime()`) and the wall clock (`now()`) move together in `advance`;
// `setNow` jumps the wall clock alone, as a user changing the system clock would. Timers
// follow the monotonic clock only.
//
// post() may be called from any thread; everything else from the test's thread.
class ManualRunLoop : public RunLoop {
 public:
  static constexpr double kDefaultUptime = 1000.0;
  // 2024-01-01 00:00:00 UTC.
  static constexpr Date kDefaultNow = Date{725760000.0};

  explicit ManualRunLoop(double uptime = kDefaultUptime, Date now = kDefaultNow);
  ~ManualRunLoop() override;

  void post(Task task) override;
  [[nodiscard]] ScheduledTask schedule(double delay_seconds, Task task) override;
  double uptime() const override;
  Date now() const override;

  // Runs posted tasks in posting order, including tasks they post in turn, until none are
  // left. Returns how many ran.
  std::size_t runPending();

  // Moves both clocks forward by `seconds` (negative or non-finite counts as 0). Posted tasks
  // run first; then each timer that falls due within the step runs in due-time order (ties in
  // scheduling order), seeing the clocks at its due time, followed by whatever it posted.
  // Timers scheduled by those tasks run too when they fall due within the step. Returns how
  // many timers ran.
  std::size_t advance(double seconds);

  // Jumps the wall clock (forwards or backwards); the monotonic clock and timers are unaffected.
  void setNow(Date now);

  // Timers neither cancelled nor run yet.
  std::size_t pendingTimerCount() const;
  // Posted tasks not yet run.
  std::size_t pendingPostCount() const;
  // Blocks until a task is pending or `seconds` of real time passed (a test waiting for other
  // threads); whether one is pending.
  bool waitForPost(double seconds) const;
  // Seconds from the current uptime until the next live timer is due; nothing when none is.
  std::optional<double> nextTimerDelay() const;

 private:
  struct Timer {
    double due = 0;
    std::uint64_t sequence = 0;
    std::shared_ptr<bool> cancelled;
    Task task;
  };

  void dropCancelledTimers();

  mutable std::mutex posted_mutex_;
  mutable std::condition_variable posted_changed_;
  std::deque<Task> posted_;

  std::vector<Timer> timers_;
  std::uint64_t next_sequence_ = 0;
  double uptime_;
  Date now_;
};

}  // namespace kv::platform
