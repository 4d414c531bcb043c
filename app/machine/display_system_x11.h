#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/machine/display_system.h"
#include "app/machine/x11_monitors.h"
#include "app/machine/x11_connection.h"

namespace kv::machine {

// Display services on an X server through RandR.
//
// Displays are the RandR monitors of the default screen: one per active output, plus regions
// that clients define (which may have no output behind them). A display's id is the atom of
// its monitor's name. X has no pixel density: points are pixels, and no mode is HiDPI, except
// on the application's own virtual displays, whose bounds are given in points (X11Monitor).
//
// - A monitor shown by one of the server's outputs counts as built in; its manufacturer and
//   product numbers, and its name when it has one, come from the output's EDID.
// - A monitor without outputs is the application's own virtual display when the root window's
//   property kVirtualDisplaysProperty (type ATOM, format 32) lists its name; it then reports
//   the virtual display's manufacturer and product numbers. Any other output-less monitor is a
//   software display and reports none.
// - Modes are those of the monitor's output(s); a mode is usable for the desktop when it fits
//   the screen's maximum size and is neither interlaced nor double-scanned.
// - A mode switch sets the output's CRTC to the mode (resizing the screen to hold every
//   monitor). X keeps it after we quit, so every CRTC switched here gets its original mode
//   back, and the screen its original size, when this object is destroyed or restoreModes()
//   is called.
//
// Any thread: the calls take turns on the one connection.
class DisplaySystemX11 : public DisplaySystem {
 public:
  static constexpr const char* kVirtualDisplaysProperty = kOwnVirtualDisplaysProperty;

  // Nothing when the display cannot be reached or lacks RandR 1.5.
  static std::unique_ptr<DisplaySystemX11> open(const std::string& display_name, std::string* failure = nullptr);
  ~DisplaySystemX11() override;

  std::vector<SystemScreen> screens() override;
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> hardwarePanels() override;
  std::optional<std::vector<DisplayMode>> allModes(std::uint32_t display_id) override;
  std::optional<DisplayMode> currentMode(std::uint32_t display_id) override;
  bool switchMode(std::uint32_t display_id, const DisplayMode& mode) override;

  // Puts back every mode switched through this object, and the screen size from before the
  // first switch. True when everything went back (or nothing was switched).
  bool restoreModes();

 private:
  struct OriginalCrtc {
    unsigned long crtc = 0;
    unsigned long mode = 0;
  };

  explicit DisplaySystemX11(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  bool setCrtcMode(unsigned long crtc, unsigned long mode);

  std::mutex mutex_;  // every call holds it: the connection serves one at a time
  std::unique_ptr<X11Connection> connection_;
  std::vector<OriginalCrtc> originals_;
  int original_width_ = 0;
  int original_height_ = 0;
  int original_width_mm_ = 0;
  int original_height_mm_ = 0;
};

}  // namespace kv::machine
