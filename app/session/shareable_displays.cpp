#include "app/session/shareable_displays.h"

#include <algorithm>

namespace kv::session {

std::vector<machine::CaptureDisplay> shareableDisplays(const std::vector<machine::CaptureDisplay>& listed,
                                                       const std::vector<machine::SystemScreen>& screens,
                                                       const machine::MacDisplayModes::HardwareDisplays& hardware) {
  std::vector<machine::CaptureDisplay> offered;
  for (const auto& display : listed) {
    const auto screen = std::find_if(screens.begin(), screens.end(), [&](const machine::SystemScreen& s) {
      return s.display_id == display.display_id;
    });
    if (screen == screens.end()) continue;
    const bool ours = screen->vendor == machine::MacDisplayModes::kVirtualDisplayVendor &&
                      screen->model == machine::MacDisplayModes::kVirtualDisplayProduct;
    const bool known = hardware.count({screen->vendor, screen->model}) > 0;
    if (screen->is_builtin || ours || known) offered.push_back(display);
  }
  return offered;
}

std::optional<std::uint32_t> reselectedDisplay(const std::vector<machine::CaptureDisplay>& offered,
                                               std::uint32_t selected) {
  const bool listed = std::any_of(offered.begin(), offered.end(),
                                  [&](const machine::CaptureDisplay& d) { return d.display_id == selected; });
  if (listed || offered.empty()) return std::nullopt;
  return offered.front().display_id;
}

}  // namespace kv::session
