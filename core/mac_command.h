#pragma once

// A system action the viewer can ask the host to perform. Travels as its case name;
// caseNamed<MacCommand>(name) yields the case or none.

#include <array>
#include <utility>

#include "core/wire_json.h"

namespace kv::core {

enum class MacCommand {
  mission_control,
  app_expose,
  show_desktop,
  previous_space,
  next_space,
  spotlight,
  app_switcher,
  lock_screen,
  screenshot,
};

// The list of all cases, in declaration order.
template <>
struct JsonEnumCases<MacCommand> {
  static constexpr std::array cases{
      std::pair{MacCommand::mission_control, std::string_view("mission_control")},
      std::pair{MacCommand::app_expose, std::string_view("app_expose")},
      std::pair{MacCommand::show_desktop, std::string_view("show_desktop")},
      std::pair{MacCommand::previous_space, std::string_view("previous_space")},
      std::pair{MacCommand::next_space, std::string_view("next_space")},
      std::pair{MacCommand::spotlight, std::string_view("spotlight")},
      std::pair{MacCommand::app_switcher, std::string_view("app_switcher")},
      std::pair{MacCommand::lock_screen, std::string_view("lock_screen")},
      std::pair{MacCommand::screenshot, std::string_view("screenshot")},
  };
};

}  // namespace kv::core
