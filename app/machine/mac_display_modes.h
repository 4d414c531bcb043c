#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "app/machine/display_system.h"
#include "core/display_mode_option.h"
#include "core/mac_display.h"

namespace kv::machine {

// Which displays may be offered to the viewer, which desktop modes a display offers, and the
// switch to one of them. Keeps no state: every answer comes fresh from the display services.
//
// Only displays the system drives itself, the application's own virtual display and physical
// panels the display services know are offered, so that mirrors and other software displays
// are not. Every failure gives an empty result or false.
struct MacDisplayModes {
  MacDisplayModes() = delete;

  // A physical panel's manufacturer and product numbers.
  struct HardwareDisplay {
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    bool operator==(const HardwareDisplay&) const = default;
  };
  struct HardwareDisplayHash {
    std::size_t operator()(const HardwareDisplay& display) const noexcept;
  };
  using HardwareDisplays = std::unordered_set<HardwareDisplay, HardwareDisplayHash>;

  // How the application's own virtual display identifies itself.
  static constexpr std::uint32_t kVirtualDisplayVendor = 21320;
  static constexpr std::uint32_t kVirtualDisplayProduct = 20052;

  // The offered displays, in the order of the screen list.
  static std::vector<core::MacDisplay> displays(DisplaySystem& system);
  // The physical panels known to the display services; empty when they cannot be asked.
  static HardwareDisplays hardwareDisplays(DisplaySystem& system);
  // The usable desktop modes of a display, one per size in points, largest first.
  static std::vector<DisplayMode> modes(DisplaySystem& system, std::uint32_t display_id);
  // Switches the display to `mode` for this application's lifetime; true on success.
  static bool switchMode(DisplaySystem& system, const DisplayMode& mode, std::uint32_t display_id);

  // The rule behind modes(): of the modes usable for the desktop keep one per size in points
  // (a HiDPI mode over one that is not, then the higher refresh rate, then more pixels across;
  // otherwise the first one listed), put the current mode in place of whatever was kept for its
  // size, and sort by width, then height, larger first.
  static std::vector<DisplayMode> selectModes(const std::vector<DisplayMode>& all,
                                              const std::optional<DisplayMode>& current);
};

// A mode as the viewer sees it. A refresh rate that is not a finite number becomes 0 ("no
// rate"), so that the display state still passes validation.
core::DisplayModeOption displayModeOption(const DisplayMode& mode);

}  // namespace kv::machine
