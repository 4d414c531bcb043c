#pragma once

#include <memory>
#include <string>

#include "app/machine/system_commands.h"
#include "app/machine/x11_connection.h"

namespace kv::machine {

// The desktop side of the system commands on X11: requests to an EWMH window manager
// (_NET_SHOWING_DESKTOP, _NET_CURRENT_DESKTOP) and programs started in the background. Without
// a window manager that publishes these properties a request does nothing.
class DesktopCommandsX11 : public DesktopCommands {
 public:
  // Nothing when the display cannot be reached.
  static std::unique_ptr<DesktopCommandsX11> open(const std::string& display_name, std::string* failure = nullptr);

  void perform(DesktopAction action) override;
  void launch(const CommandLaunch& launch) override;

 private:
  explicit DesktopCommandsX11(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  std::unique_ptr<X11Connection> connection_;
};

}  // namespace kv::machine
