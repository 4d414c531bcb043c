#pragma once

#include <map>
#include <vector>

#include "app/machine/display_system.h"

namespace kv::machine {

// Display services for tests: whatever the test puts in the fields.
class FakeDisplaySystem : public DisplaySystem {
 public:
  std::vector<SystemScreen> screens() override { return screen_list; }
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> hardwarePanels() override { return panels; }
  std::optional<std::vector<DisplayMode>> allModes(std::uint32_t display_id) override {
    auto it = modes.find(display_id);
    if (it == modes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<DisplayMode> currentMode(std::uint32_t display_id) override {
    auto it = current.find(display_id);
    if (it == current.end()) return std::nullopt;
    return it->second;
  }
  bool switchMode(std::uint32_t display_id, const DisplayMode& mode) override {
    switches.emplace_back(display_id, mode);
    if (!switch_succeeds) return false;
    current[display_id] = mode;
    return true;
  }

  std::vector<SystemScreen> screen_list;
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> panels;
  std::map<std::uint32_t, std::vector<DisplayMode>> modes;
  std::map<std::uint32_t, DisplayMode> current;
  bool switch_succeeds = true;
  std::vector<std::pair<std::uint32_t, DisplayMode>> switches;
};

}  // namespace kv::machine
