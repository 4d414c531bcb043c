#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/date.h"
#include "platform/generation.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"

namespace kv::machine {

// The machine's own input devices, taken away from the desktop while a viewer drives it.
// Input that the host injects for the viewer keeps reaching the desktop.
class LocalInputDevices {
 public:
  // `is_down`: a key press (else a release); `is_repeat`: a press made by auto-repeat.
  using EscapeHandler = std::function<void(bool is_down, bool is_repeat)>;

  virtual ~LocalInputDevices() = default;

  // Takes every local keyboard and pointing device; true only when all of them are held
  // (otherwise nothing stays taken). Escape key events of the taken devices are handed to
  // `on_escape` on the run loop's thread, in the order they happened, until release().
  virtual bool grab(EscapeHandler on_escape) = 0;
  // Gives every device back. Harmless when nothing is held.
  virtual void release() = 0;
};

// Keeps the person at the machine out while a viewer works on it, with one way out: holding
// Escape for 2 seconds. Reports the start and end of such a hold (for a progress hint) and a
// completed hold. Used on the run loop's thread only.
class LocalInputBlocker {
 public:
  static constexpr double kEscapeHoldSeconds = 2.0;

  LocalInputBlocker(platform::RunLoop& loop, LocalInputDevices& devices);
  ~LocalInputBlocker();
  LocalInputBlocker(const LocalInputBlocker&) = delete;
  LocalInputBlocker& operator=(const LocalInputBlocker&) = delete;

  // Told the time Escape went down, and nothing whenever a hold ends without completing,
  // completes, or is cancelled by stop().
  std::function<void(std::optional<Date>)> on_escape_hold_changed;
  // Called once when Escape has been held for the full hold time.
  std::function<void()> on_escape_held;

  // True when local input is blocked afterwards. Calling it while blocking changes nothing.
  bool start();
  // Cancels a hold in progress and gives the devices back. Harmless when stopped.
  void stop();
  // Whether local input is blocked now; a start that failed leaves this false, so nothing
  // may claim that local input is off.
  bool isBlocking() const { return blocking_; }

 private:
  void handleEscape(bool is_down, bool is_repeat);
  void beginEscapeHold();
  void escapeHoldFired();
  void endHold();

  platform::RunLoop& loop_;
  LocalInputDevices& devices_;
  bool blocking_ = false;
  platform::ScheduledTask escape_timer_;
  // Events posted for an earlier start, or to a blocker that is gone, are dropped.
  platform::Generation grabs_;
  platform::Liveness alive_;
};

}  // namespace kv::machine
