#pragma once

#include <functional>

namespace kv::machine {

// One press of the machine's keyboard or mouse, as a local input monitor reports it.
struct LocalInputEvent {
  enum class Kind { left_mouse_down, right_mouse_down, key_down };
  Kind kind = Kind::key_down;
  // Posted by our own input injection (the viewer's input), not by the person at the machine.
  bool injected = false;

  bool operator==(const LocalInputEvent&) const = default;
};

// Watches the whole desktop, every application included, for left and right mouse button
// presses and key presses, so that the host notices the person at the machine taking over.
// Watching never takes the input away from anyone.
class LocalInputMonitor {
 public:
  virtual ~LocalInputMonitor() = default;
  // Starts watching; `on_event` runs on the main loop for every press from now on, in the
  // order they happened. Starting again replaces the handler.
  virtual void start(std::function<void(const LocalInputEvent&)> on_event) = 0;
  // Stops watching: once it returns, no handler runs any more (events already posted are
  // dropped). Harmless when not watching.
  virtual void stop() = 0;
};

}  // namespace kv::machine
