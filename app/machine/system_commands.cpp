#include "app/machine/system_commands.h"

namespace kv::machine {

CommandAction commandAction(core::MacCommand command) {
  using core::MacCommand;
  switch (command) {
    case MacCommand::mission_control:
    case MacCommand::app_expose:
      return NoCommandAction{};
    case MacCommand::show_desktop:
      return DesktopAction::toggle_show_desktop;
    case MacCommand::previous_space:
      return DesktopAction::previous_workspace;
    case MacCommand::next_space:
      return DesktopAction::next_workspace;
    case MacCommand::spotlight:
      return CommandShortcut{{shortcut_modifier::option}, key_code::f2};
    case MacCommand::app_switcher:
      return CommandShortcut{{shortcut_modifier::option}, key_code::tab};
    case MacCommand::lock_screen:
      return CommandLaunch{"loginctl", {"lock-session"}};
    case MacCommand::screenshot:
      return CommandShortcut{{}, key_code::f13};
  }
  return NoCommandAction{};
}

}  // namespace kv::machine
