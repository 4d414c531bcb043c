#include "platform/manual_run_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace kv::platform {
namespace {

double sanitisedDelay(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0; }

}  // namespace

ManualRunLoop::ManualRunLoop(double uptime, Date now) : uptime_(uptime), now_(now) {}

ManualRunLoop::~ManualRunLoop() {
  // Handles outlive the loop in some tests; mark every timer as done so they report not pending.
  for (auto& timer : timers_) *timer.cancelled = true;
  // Tasks another thread posted and nobody ran (a stop that completes once a worker thread
  // ends) are taken under the lock and dropped outside it: what they hold may wait for that
  // thread.
  std::deque<Task> left;
  {
    std::lock_guard lock(posted_mutex_);
    left.swap(posted_);
  }
}

void ManualRunLoop::post(Task task) {
  if (!task) return;
  // Notified under the lock: the loop may be gone as soon as the lock is let go (a test that
  // ends once the task ran), so nothing of it is touched after.
  std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(task));
  posted_changed_.notify_all();
}

ScheduledTask ManualRunLoop::schedule(double delay_seconds, Task task) {
  auto cancelled = std::make_shared<bool>(false);
  if (!task) {
    *cancelled = true;
    return ScheduledTask(cancelled);
  }
  timers_.push_back(Timer{uptime_ + sanitisedDelay(delay_seconds), next_sequence_++, cancelled, std::move(task)});
  return ScheduledTask(std::move(cancelled));
}

double ManualRunLoop::uptime() const { return uptime_; }

Date ManualRunLoop::now() const { return now_; }

std::size_t ManualRunLoop::runPending() {
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

void ManualRunLoop::dropCancelledTimers() {
  std::erase_if(timers_, [](const Timer& timer) { return *timer.cancelled; });
}

std::size_t ManualRunLoop::advance(double seconds) {
  const double target = uptime_ + sanitisedDelay(seconds);
  std::size_t fired = 0;
  runPending();
  for (;;) {
    dropCancelledTimers();
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    });
    if (next == timers_.end() || next->due > target) break;
    Timer timer = std::move(*next);
    timers_.erase(next);
    // Never move the clocks back: a timer scheduled "in the past" runs at the current time.
    if (timer.due > uptime_) {
      now_ = now_.adding(timer.due - uptime_);
      uptime_ = timer.due;
    }
    *timer.cancelled = true;  // run: no longer pending
    timer.task();
    ++fired;
    runPending();
  }
  now_ = now_.adding(target - uptime_);
  uptime_ = target;
  return fired;
}

void ManualRunLoop::setNow(Date now) { now_ = now; }

std::size_t ManualRunLoop::pendingTimerCount() const {
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const Timer& timer) { return !*timer.cancelled; }));
}

std::size_t ManualRunLoop::pendingPostCount() const {
  std::lock_guard lock(posted_mutex_);
  return posted_.size();
}

bool ManualRunLoop::waitForPost(double seconds) const {
  std::unique_lock lock(posted_mutex_);
  const auto wait = std::chrono::duration<double>(std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0);
  return posted_changed_.wait_for(lock, wait, [this] { return !posted_.empty(); });
}

std::optional<double> ManualRunLoop::nextTimerDelay() const {
  std::optional<double> due;
  for (const auto& timer : timers_) {
    if (*timer.cancelled) continue;
    if (!due || timer.due < *due) due = timer.due;
  }
  if (!due) return std::nullopt;
  return std::max(0.0, *due - uptime_);
}

}  // namespace kv::platform
