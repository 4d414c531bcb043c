#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/machine/mac_key_codes.h"
#include "core/mac_command.h"

namespace kv::machine {

// What one of the viewer's system commands does on this desktop.

// Press the modifiers in order, then the key, then release them in reverse order.
struct CommandShortcut {
  std::vector<ShortcutModifier> modifiers;
  std::uint16_t key_code = 0;
};

// A request to the window manager (EWMH), which most X11 desktops honour.
enum class DesktopAction {
  toggle_show_desktop,  // _NET_SHOWING_DESKTOP
  previous_workspace,   // _NET_CURRENT_DESKTOP - 1, not past the first
  next_workspace,       // _NET_CURRENT_DESKTOP + 1, not past the last
};

// A program started in the background; nobody waits for it and a failure is silent.
struct CommandLaunch {
  std::string program;
  std::vector<std::string> arguments;
};

// Nothing: this desktop has no counterpart. The command is accepted all the same.
struct NoCommandAction {};

using CommandAction = std::variant<NoCommandAction, CommandShortcut, DesktopAction, CommandLaunch>;

// The action of each command on an X11 desktop:
// - "show_desktop", "previous_space", "next_space": the window manager's show-desktop mode and
//   workspaces;
// - "app_switcher": Alt+Tab; "spotlight": Alt+F2 (the run / search prompt of GNOME, KDE, Xfce,
//   MATE and Cinnamon); "screenshot": the Print Screen key (F13's place), which desktops bind
//   to their screenshot tool;
// - "lock_screen": "loginctl lock-session", which asks the session's screen locker;
// - "mission_control", "app_expose": nothing, X11 desktops share no overview of windows.
CommandAction commandAction(core::MacCommand command);

// The desktop side of the commands that are not key presses. The X11 backend is
// DesktopCommandsX11; tests use FakeDesktopCommands. Called on the main thread; never fails
// visibly.
class DesktopCommands {
 public:
  virtual ~DesktopCommands() = default;
  virtual void perform(DesktopAction action) = 0;
  virtual void launch(const CommandLaunch& launch) = 0;
};

}  // namespace kv::machine
