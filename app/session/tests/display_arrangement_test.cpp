// The display arrangement on its own, on the manual loop with faked displays: what it asks of
// the session through its hooks when a mode switch works or is refused, when the virtual
// display is made, cannot be made or is let go, and that nothing of it runs once it is gone.

#include "app/session/display_arrangement.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_local_input_devices.h"
#include "app/machine/fake_pointer_hider.h"
#include "app/machine/fake_screen_overlay.h"
#include "app/machine/fake_virtual_display.h"
#include "app/session/session_texts.h"
#include "core/dynamic_display_picker.h"
#include "platform/manual_run_loop.h"

namespace kv::session::arrangement_tests {
namespace {

constexpr std::uint32_t kDisplay = 7;
constexpr std::uint32_t kVirtualDisplay = 500;  // the fake factory's first id

machine::DisplayMode mode(std::int32_t id, std::int64_t width, std::int64_t height) {
  return machine::DisplayMode{id, width, height, width * 2, height * 2, 60, true};
}

// The arrangement with every hook written down as a line, in the order called.
struct Bench {
  Bench() {
    display_system.modes[kDisplay] = {mode(1, 1440, 900), mode(2, 1280, 800)};
    display_system.current[kDisplay] = mode(1, 1440, 900);
    capture_source->bounds[kDisplay] = {0, 0, 1440, 900};
    make();
  }

  void make() {
    DisplayArrangement::Services services;
    services.run_loop = &loop;
    services.display_system = &display_system;
    services.capture_source = capture_source;
    services.virtual_displays = &virtual_displays;
    services.make_overlay = [this] {
      auto made = std::make_unique<machine::FakeScreenOverlay>();
      overlay = made.get();
      return made;
    };
    services.local_input_devices = &local_devices;
    services.pointer_hider = &pointer;
    DisplayArrangement::Hooks hooks;
    hooks.begin_reconfiguration = [this] { calls.push_back("begin"); };
    hooks.set_reconfiguring = [this](bool on) { calls.push_back(on ? "reconfiguring" : "settled"); };
    hooks.restart_stream = [this](int delay_ms) { calls.push_back("restart " + std::to_string(delay_ms)); };
    hooks.send_display_state = [this] { calls.push_back("state"); };
    hooks.selected_display = [this] { return selected; };
    hooks.select_display = [this](std::uint32_t id) {
      selected = id;
      calls.push_back("select " + std::to_string(id));
    };
    hooks.describe = [this](std::optional<std::string> text) { description = text; };
    hooks.show_error = [this](std::string text) { calls.push_back("error " + text); };
    hooks.viewer_name = [] { return std::string("Pocket Viewer"); };
    hooks.virtual_display_name = [] { return std::string("Pocket Viewer's Display"); };
    hooks.end_requested = [this] { calls.push_back("end requested"); };
    arrangement = std::make_unique<DisplayArrangement>(std::move(services), std::move(hooks));
  }

  void startOnlyThis() {
    arrangement->startDynamicDisplay(core::DynamicDisplaySize::standard, core::DynamicScreens::only_this,
                                     std::nullopt, 393, 852);
  }

  platform::ManualRunLoop loop;
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::FakeVirtualDisplayFactory virtual_displays;
  machine::FakeLocalInputDevices local_devices;
  machine::FakePointerHider pointer;
  machine::FakeScreenOverlay* overlay = nullptr;
  std::uint32_t selected = kDisplay;
  std::vector<std::string> calls;
  std::optional<std::string> description;
  std::unique_ptr<DisplayArrangement> arrangement;
};

core::HostDisplayState described(DisplayArrangement& arrangement, std::int32_t current_mode_id) {
  core::HostDisplayState state;
  state.display_id = kDisplay;
  state.current_mode_id = current_mode_id;
  arrangement.describe(state);
  return state;
}

TEST(DisplayArrangementTest, AModeSwitchKeepsTheFirstOriginalAndRestoringPutsItBack) {
  Bench b;
  EXPECT_TRUE(b.arrangement->switchDisplayMode(mode(2, 1280, 800), kDisplay));
  EXPECT_TRUE(b.arrangement->switchDisplayMode(mode(1, 1440, 900), kDisplay));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"begin", "restart 600", "begin", "restart 600"}));
  EXPECT_EQ(b.arrangement->state().original_modes.at(kDisplay).io_mode_id, 1);
  EXPECT_EQ(described(*b.arrangement, 1).original_mode_id, 1);

  // The mode in force already: nothing to do, and nothing kept.
  b.calls.clear();
  b.arrangement->restoreOriginalModes();
  EXPECT_TRUE(b.arrangement->state().original_modes.empty());
  EXPECT_TRUE(b.arrangement->switchDisplayMode(mode(1, 1440, 900), kDisplay));
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(described(*b.arrangement, 1).original_mode_id, 1);
}

TEST(DisplayArrangementTest, ARefusedSwitchEndsTheReconfigurationAndTellsTheViewer) {
  Bench b;
  b.display_system.switch_succeeds = false;
  EXPECT_FALSE(b.arrangement->switchDisplayMode(mode(2, 1280, 800), kDisplay));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"begin", "settled", "state"}));
  // A display that refuses its original mode back is skipped and forgotten.
  b.arrangement->restoreOriginalModes();
  EXPECT_TRUE(b.arrangement->state().original_modes.empty());
}

TEST(DisplayArrangementTest, AFailedVirtualDisplayIsReportedWithTheNextStateOnly) {
  Bench b;
  b.virtual_displays.can_create = false;
  b.startOnlyThis();
  EXPECT_TRUE(b.pointer.hidden);
  b.loop.advance(1);
  EXPECT_EQ(b.virtual_displays.names, std::vector<std::string>{"Pocket Viewer's Display"});
  EXPECT_EQ(b.calls, (std::vector<std::string>{"begin", "settled", std::string("error ") + texts::kCouldNotCreateDisplay,
                                               "state"}));
  EXPECT_FALSE(b.description);
  EXPECT_FALSE(b.arrangement->state().is_only_screen);
  EXPECT_FALSE(b.pointer.hidden);
  EXPECT_FALSE(b.local_devices.isGrabbed());
  EXPECT_TRUE(described(*b.arrangement, 1).dynamic_failed);
  EXPECT_FALSE(described(*b.arrangement, 1).dynamic_failed);
}

TEST(DisplayArrangementTest, TheOnlyScreenIsSharedThenLetGoOnTheDisplayBefore) {
  Bench b;
  b.startOnlyThis();
  ASSERT_TRUE(b.overlay);
  EXPECT_EQ(b.overlay->viewer_name, "Pocket Viewer");
  EXPECT_TRUE(b.local_devices.isGrabbed());
  b.loop.advance(0.5);  // made
  b.loop.advance(0.5);  // its twice-size mode confirmed
  const auto size = *core::DynamicDisplayPicker::size(393, 852, core::DynamicDisplaySize::standard, std::nullopt);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"begin", "reconfiguring", "select 500", "restart 300"}));
  EXPECT_EQ(b.description, std::to_string(size.width) + " × " + std::to_string(size.height) + " · " +
                               texts::kDynamicOnlyScreen);
  EXPECT_EQ(b.overlay->uncovered, std::set<std::uint32_t>{kVirtualDisplay});

  b.calls.clear();
  EXPECT_EQ(b.arrangement->closeDynamicDisplay(), kVirtualDisplay);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"begin", "select 7"}));
  EXPECT_FALSE(b.description);
  // The display goes, and the machine's screens come back, a moment after the windows.
  b.loop.runPending();
  EXPECT_TRUE(b.virtual_displays.last->alive);
  EXPECT_TRUE(b.overlay->shown);
  b.loop.advance(0.5);
  EXPECT_FALSE(b.virtual_displays.last->alive);
  EXPECT_FALSE(b.overlay->shown);
  EXPECT_FALSE(b.local_devices.isGrabbed());
  EXPECT_FALSE(b.pointer.hidden);
  EXPECT_EQ(b.arrangement->closeDynamicDisplay(), std::nullopt);
}

TEST(DisplayArrangementTest, NothingRunsOnceTheArrangementIsGone) {
  Bench b;
  b.startOnlyThis();
  b.arrangement.reset();
  b.calls.clear();
  b.loop.advance(5);
  EXPECT_TRUE(b.calls.empty());
  EXPECT_TRUE(b.virtual_displays.names.empty());
}

}  // namespace
}  // namespace kv::session::arrangement_tests
