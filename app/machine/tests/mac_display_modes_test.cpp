#include "app/machine/mac_display_modes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/machine/fake_display_system.h"

namespace kv::machine {
namespace {

DisplayMode mode(std::int32_t id, std::int64_t width, std::int64_t height, std::int64_t pixel_width,
                 std::int64_t pixel_height, double refresh, bool usable = true) {
  return DisplayMode{id, width, height, pixel_width, pixel_height, refresh, usable};
}

std::vector<std::int32_t> ids(const std::vector<DisplayMode>& modes) {
  std::vector<std::int32_t> result;
  for (const auto& m : modes) result.push_back(m.io_mode_id);
  return result;
}

struct ModeRow {
  const char* name;
  std::vector<DisplayMode> all;
  std::optional<DisplayMode> current;
  std::vector<std::int32_t> expected;
};

TEST(MacDisplayModesTest, SelectModesKeepsOneModePerSizeByTheTieRules) {
  const double nan = std::nan("");
  const std::vector<ModeRow> rows = {
      {"HiDPI at 60 Hz beats not HiDPI at 120 Hz",
       {mode(1, 1512, 982, 1512, 982, 120), mode(2, 1512, 982, 3024, 1964, 60)}, std::nullopt, {2}},
      {"HiDPI listed first stays against a faster plain mode",
       {mode(2, 1512, 982, 3024, 1964, 60), mode(1, 1512, 982, 1512, 982, 120)}, std::nullopt, {2}},
      {"two HiDPI modes: the faster one",
       {mode(1, 1512, 982, 3024, 1964, 60), mode(2, 1512, 982, 3024, 1964, 120)}, std::nullopt, {2}},
      {"two HiDPI modes, the faster first, stays",
       {mode(2, 1512, 982, 3024, 1964, 120), mode(1, 1512, 982, 3024, 1964, 60)}, std::nullopt, {2}},
      {"equal refresh: the wider pixel mode",
       {mode(1, 1512, 982, 2268, 1473, 60), mode(2, 1512, 982, 3024, 1964, 60)}, std::nullopt, {2}},
      {"fully equal candidates keep the first",
       {mode(1, 1512, 982, 3024, 1964, 60), mode(2, 1512, 982, 3024, 1964, 60)}, std::nullopt, {1}},
      {"a rate that is not a number never displaces, nor is displaced",
       {mode(1, 1920, 1080, 1920, 1080, nan), mode(2, 1920, 1080, 1920, 1080, nan), mode(3, 1920, 1080, 1920, 1080, 120)},
       std::nullopt, {1}},
      {"modes unusable for the desktop are left out",
       {mode(1, 1920, 1080, 1920, 1080, 60), mode(2, 640, 480, 640, 480, 60, false)}, std::nullopt, {1}},
      {"the current mode is kept even if unusable, displacing the mode chosen for its size",
       {mode(1, 1920, 1080, 1920, 1080, 60), mode(2, 1920, 1080, 1920, 1080, 120), mode(3, 1280, 720, 1280, 720, 60)},
       mode(9, 1920, 1080, 1920, 1080, 30, false), {9, 3}},
      {"largest first: 1920x1080, 1920x1200, 2560x1440",
       {mode(1, 1920, 1080, 1920, 1080, 60), mode(2, 1920, 1200, 1920, 1200, 60), mode(3, 2560, 1440, 2560, 1440, 60)},
       std::nullopt, {3, 2, 1}},
      {"no modes, no current", {}, std::nullopt, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids(MacDisplayModes::selectModes(row.all, row.current)), row.expected);
  }
}

TEST(MacDisplayModesTest, ModesComeFromTheDisplaysOwnListAndCurrentMode) {
  FakeDisplaySystem system;
  EXPECT_TRUE(MacDisplayModes::modes(system, 1).empty());  // no list at all
  system.current[1] = mode(7, 1024, 768, 1024, 768, 60, false);
  EXPECT_TRUE(MacDisplayModes::modes(system, 1).empty());  // still no list: nothing, not even the current mode
  system.modes[1] = {mode(1, 1920, 1080, 1920, 1080, 60), mode(2, 1280, 720, 1280, 720, 60)};
  EXPECT_EQ(ids(MacDisplayModes::modes(system, 1)), (std::vector<std::int32_t>{1, 2, 7}));
}

TEST(MacDisplayModesTest, SwitchModeReportsTheSystemsAnswer) {
  FakeDisplaySystem system;
  const auto target = mode(2, 1280, 720, 1280, 720, 60);
  EXPECT_TRUE(MacDisplayModes::switchMode(system, target, 5));
  ASSERT_EQ(system.switches.size(), 1u);
  EXPECT_EQ(system.switches[0].first, 5u);
  EXPECT_EQ(system.switches[0].second, target);
  system.switch_succeeds = false;
  EXPECT_FALSE(MacDisplayModes::switchMode(system, target, 5));
}

SystemScreen screen(std::optional<std::uint32_t> id, const char* name, bool builtin, std::uint32_t vendor,
                    std::uint32_t model, bool is_main = false) {
  SystemScreen s;
  s.display_id = id;
  s.localized_name = name;
  s.bounds = {0, 0, 1512.7, 982.2};
  s.is_builtin = builtin;
  s.vendor = vendor;
  s.model = model;
  s.is_main = is_main;
  return s;
}

TEST(MacDisplayModesTest, OnlyBuiltInOwnVirtualAndKnownPanelDisplaysAreOffered) {
  struct Row {
    const char* name;
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> panels;
    std::vector<std::uint32_t> expected;
  };
  FakeDisplaySystem system;
  system.screen_list = {
      screen(1, "Built-in Retina Display", true, 1552, 41001, true),
      screen(2, "Kestrelvane · iPad", false, 21320, 20052),
      screen(3, "DELL U2720Q", false, 4268, 41280),
      screen(std::nullopt, "Nameless", true, 0, 0),
      screen(5, "AirPlay mirror", false, 0, 0),
  };
  const std::vector<Row> rows = {
      {"display services list no panels", std::vector<std::pair<std::uint32_t, std::uint32_t>>{}, {1, 2}},
      {"display services cannot be asked", std::nullopt, {1, 2}},
      {"the external monitor is a known panel", std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4268, 41280}},
       {1, 2, 3}},
      {"a panel with another product number", std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4268, 41281}},
       {1, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    system.panels = row.panels;
    std::vector<std::uint32_t> offered;
    for (const auto& display : MacDisplayModes::displays(system)) offered.push_back(display.id);
    EXPECT_EQ(offered, row.expected);
  }
}

TEST(MacDisplayModesTest, AnOfferedDisplayCarriesNameTruncatedSizeAndMainFlag) {
  FakeDisplaySystem system;
  system.screen_list = {screen(1, "Built-in Retina Display", true, 0, 0, true), screen(2, "Second", true, 0, 0)};
  const auto displays = MacDisplayModes::displays(system);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], (core::MacDisplay{1, "Built-in Retina Display", 1512, 982, true}));
  EXPECT_FALSE(displays[1].is_main);
}

TEST(MacDisplayModesTest, HardwareDisplaysCompareAndHashByBothNumbers) {
  MacDisplayModes::HardwareDisplays set{{1, 2}, {1, 2}, {2, 1}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.count({2, 1}));
  EXPECT_FALSE(set.count({1, 1}));
}

TEST(MacDisplayModesTest, AModeOptionNeverCarriesARateThatIsNotANumber) {
  EXPECT_EQ(displayModeOption(mode(4, 1512, 982, 3024, 1964, 59.94)),
            (core::DisplayModeOption{4, 1512, 982, 3024, 1964, 59.94}));
  EXPECT_EQ(displayModeOption(mode(4, 1512, 982, 3024, 1964, std::nan(""))).refresh_hz, 0.0);
  EXPECT_EQ(displayModeOption(mode(4, 1512, 982, 3024, 1964, INFINITY)).refresh_hz, 0.0);
}

}  // namespace
}  // namespace kv::machine
