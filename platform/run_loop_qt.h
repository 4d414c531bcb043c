#pragma once

#include <QObject>
#include <QPointer>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/run_loop.h"

class QTimer;

namespace kv::platform {

// The product's run loop: Qt's event loop on the thread that makes this object (the main
// thread). Posted and scheduled work runs there; post() is safe from any thread while this
// object lives. Work still pending when it is destroyed is dropped, never run.
//
// Timers are precise (not coalesced) and follow the monotonic clock; `uptime()` is
// CLOCK_MONOTONIC, which stops while the machine sleeps, and `now()` is the system clock.
class RunLoopQt : public RunLoop {
 public:
  RunLoopQt();
  ~RunLoopQt() override;
  RunLoopQt(const RunLoopQt&) = delete;
  RunLoopQt& operator=(const RunLoopQt&) = delete;

  void post(Task task) override;
  [[nodiscard]] ScheduledTask schedule(double delay_seconds, Task task) override;
  double uptime() const override;
  Date now() const override;

  // Timers this loop still holds, run or cancelled ones included until they are swept.
  std::size_t heldTimerCount() const { return timers_.size(); }

 private:
  struct Held {
    std::shared_ptr<bool> done;
    QPointer<QTimer> timer;
  };

  void startTimer(QTimer* timer, double due);
  void sweep();

  std::unique_ptr<QObject> context_;
  std::vector<Held> timers_;
  std::size_t sweep_at_ = 64;
};

}  // namespace kv::platform
