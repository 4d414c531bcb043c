#pragma once

// A display arrangement's hooks for tests of the parts beside it, which do not look at what the
// arrangement asks: every hook does nothing, and `selected` is the display shared.

#include <cstdint>
#include <optional>
#include <string>

#include "app/session/display_arrangement.h"

namespace kv::session {

inline DisplayArrangement::Hooks quietArrangementHooks(std::uint32_t selected) {
  DisplayArrangement::Hooks hooks;
  hooks.begin_reconfiguration = [] {};
  hooks.set_reconfiguring = [](bool) {};
  hooks.restart_stream = [](int) {};
  hooks.send_display_state = [] {};
  hooks.selected_display = [selected] { return selected; };
  hooks.select_display = [](std::uint32_t) {};
  hooks.describe = [](std::optional<std::string>) {};
  hooks.show_error = [](std::string) {};
  hooks.viewer_name = [] { return std::string("Pocket Viewer"); };
  hooks.virtual_display_name = [] { return std::string("Pocket Viewer's Display"); };
  hooks.end_requested = [] {};
  return hooks;
}

}  // namespace kv::session
