#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "platform/date.h"

namespace kv::machine {

class InUseStatus;

// What covers the machine's own screens while a viewer uses it as the only screen: a window
// per screen saying who uses the machine, leaving out the displays it is told to (the
// viewer's virtual display). InUseOverlay is the product's; tests use FakeScreenOverlay.
// Main thread only.
class ScreenOverlay {
 public:
  virtual ~ScreenOverlay() = default;

  // The model every covering window shows; the host session writes it.
  virtual InUseStatus& status() = 0;
  // Covers every screen not in `uncovered`, following screen changes until hide().
  virtual void show(const std::string& viewer_name, std::set<std::uint32_t> uncovered, bool animated) = 0;
  // The away hold until `until`: the windows count down and take clicks.
  virtual void showAwayHold(Date until) = 0;
  // Ends the away hold.
  virtual void clearAwayHold() = 0;
  // Takes every window away and ends an away hold. Harmless when nothing is shown.
  virtual void hide(bool animated) = 0;
  // Leaves one more display uncovered from now on, taking its window away at once.
  virtual void uncover(std::uint32_t display_id) = 0;

  // Called when the person at the machine asks to end the viewer's display (from the loop).
  std::function<void()> on_end_dynamic;
};

}  // namespace kv::machine
