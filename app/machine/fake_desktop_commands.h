#pragma once

#include <vector>

#include "app/machine/system_commands.h"

namespace kv::machine {

class FakeDesktopCommands : public DesktopCommands {
 public:
  void perform(DesktopAction action) override { actions.push_back(action); }
  void launch(const CommandLaunch& launch) override { launches.push_back(launch); }

  std::vector<DesktopAction> actions;
  std::vector<CommandLaunch> launches;
};

}  // namespace kv::machine
