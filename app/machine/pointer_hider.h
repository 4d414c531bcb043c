#pragma once

namespace kv::machine {

// Hides the machine's own pointer while a viewer uses it as the only screen, and shows it
// again. The X11 backend is PointerHiderX11; tests use FakePointerHider. Main thread only.
class PointerHider {
 public:
  virtual ~PointerHider() = default;
  // True when the pointer is hidden afterwards.
  virtual bool hide() = 0;
  // Shows the pointer again; harmless when it is shown.
  virtual void show() = 0;
};

}  // namespace kv::machine
