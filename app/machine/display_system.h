#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/desktop_geometry.h"

namespace kv::machine {

// One screen of the system's screen list.
struct SystemScreen {
  std::optional<std::uint32_t> display_id;  // none: the system gave the screen no number
  std::string localized_name;
  core::DesktopRect bounds;  // points of the global desktop space
  // Driven by the system itself rather than by software: a built-in panel on a laptop, and on
  // X11 any screen shown by one of the server's own outputs.
  bool is_builtin = false;
  std::uint32_t vendor = 0;  // manufacturer number, 0 when unknown
  std::uint32_t model = 0;   // product number, 0 when unknown
  bool is_main = false;
};

// One display mode as the system describes it.
struct DisplayMode {
  std::int32_t io_mode_id = 0;  // the system's identifier of the mode on its display
  std::int64_t width = 0;       // points
  std::int64_t height = 0;
  std::int64_t pixel_width = 0;
  std::int64_t pixel_height = 0;
  double refresh_hz = 0;  // 0 when the mode names no rate; may be NaN from a broken driver
  bool is_usable_for_desktop = true;

  // More pixels than points across.
  bool isHiDPI() const { return width < pixel_width; }

  bool operator==(const DisplayMode&) const = default;
};

// The system's display services as MacDisplayModes needs them. The X11 backend is
// DisplaySystemX11; tests use FakeDisplaySystem. Called on the main thread; the display state a
// viewer is sent is also read on a worker (HostDependencies::display_work), whose questions an
// implementation must let take turns with the main thread's.
class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  // The screen list, in the system's order.
  virtual std::vector<SystemScreen> screens() = 0;
  // (vendor, product) of every physical panel the display services know; nothing when they
  // cannot be asked.
  virtual std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> hardwarePanels() = 0;
  // Every mode of the display, duplicate low-resolution ones included; nothing when the system
  // gives no list.
  virtual std::optional<std::vector<DisplayMode>> allModes(std::uint32_t display_id) = 0;
  virtual std::optional<DisplayMode> currentMode(std::uint32_t display_id) = 0;
  // Switches the display to `mode` for the life of this process only: the system's own mode
  // comes back when the process ends. False when anything fails (nothing is changed then).
  virtual bool switchMode(std::uint32_t display_id, const DisplayMode& mode) = 0;
};

}  // namespace kv::machine
