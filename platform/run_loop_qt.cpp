#include "platform/run_loop_qt.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "platform/main_thread.h"

namespace kv::platform {
namespace {

double sanitisedDelay(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0; }

// Whole milliseconds, rounded up so a timer never fires before its due time; QTimer takes
// an int, so longer delays are reached in several legs.
int intervalFor(double seconds) {
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace

RunLoopQt::RunLoopQt() : context_(std::make_unique<QObject>()) { markMainThread(); }

RunLoopQt::~RunLoopQt() {
  for (auto& held : timers_) *held.done = true;
  context_.reset();  // deletes the timers and drops queued posts aimed at the context
}

void RunLoopQt::post(Task task) {
  if (!task) return;
  QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

ScheduledTask RunLoopQt::schedule(double delay_seconds, Task task) {
  auto done = std::make_shared<bool>(false);
  if (!task) {
    *done = true;
    return ScheduledTask(done);
  }
  sweep();
  const double due = uptime() + sanitisedDelay(delay_seconds);
  auto* timer = new QTimer(context_.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, timer, done, due, task = std::move(task)] {
    if (*done) {  // cancelled
      timer->deleteLater();
      return;
    }
    if (uptime() < due) {  // a leg of a very long delay
      startTimer(timer, due);
      return;
    }
    *done = true;
    // Let the timer (and the task's captures) go once this call has returned.
    timer->deleteLater();
    task();
  });
  startTimer(timer, due);
  timers_.push_back(Held{done, timer});
  return ScheduledTask(std::move(done));
}

void RunLoopQt::startTimer(QTimer* timer, double due) { timer->start(intervalFor(due - uptime())); }

// Cancelled timers would otherwise keep their work, and whatever it captures, until their due
// time. Sweeping when the list has doubled keeps the cost per schedule constant.
void RunLoopQt::sweep() {
  if (timers_.size() < sweep_at_) return;
  std::erase_if(timers_, [](Held& held) {
    if (!*held.done && held.timer) return false;
    if (held.timer) {
      held.timer->stop();
      held.timer->deleteLater();  // it may be the timer whose work is running right now
    }
    return true;
  });
  sweep_at_ = std::max<std::size_t>(64, timers_.size() * 2);
}

double RunLoopQt::uptime() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Date RunLoopQt::now() const {
  return Date::fromUnix(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace kv::platform
