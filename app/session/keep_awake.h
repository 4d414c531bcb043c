#pragma once

// Keeps the display from idling to sleep while a viewer uses the machine. The watchdog calls
// setHeld() four times a second; only a change of the wanted state does any work. A refused
// hold is tried again at the next call that asks for it. Main thread only.

#include <cstdint>

namespace kv::machine {
class DisplaySleepBlocker;
}

namespace kv::session {

class KeepAwake {
 public:
  // `blocker` must outlive this.
  explicit KeepAwake(machine::DisplaySleepBlocker& blocker) : blocker_(blocker) {}
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  void setHeld(bool held);

  bool is_held() const { return is_held_; }

 private:
  machine::DisplaySleepBlocker& blocker_;
  std::uint32_t assertion_id_ = 0;
  bool is_held_ = false;
};

}  // namespace kv::session
