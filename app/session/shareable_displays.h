#pragma once

// Which of the displays capture can see the session offers for sharing, and which one it
// shares when the user's choice is no longer offered.
//
// A display is offered when the system lists it as a screen and it is driven by the system
// itself (built in), is the viewer's own virtual display, or is a physical panel the display
// services know; capture's order is kept. A software display nobody knows (another program's
// virtual screen) is not offered.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/display_system.h"
#include "app/machine/mac_display_modes.h"

namespace kv::session {

std::vector<machine::CaptureDisplay> shareableDisplays(const std::vector<machine::CaptureDisplay>& listed,
                                                       const std::vector<machine::SystemScreen>& screens,
                                                       const machine::MacDisplayModes::HardwareDisplays& hardware);

// The display to select among `offered`: nothing while `selected` is offered or nothing is,
// else the first offered.
std::optional<std::uint32_t> reselectedDisplay(const std::vector<machine::CaptureDisplay>& offered,
                                               std::uint32_t selected);

}  // namespace kv::session
