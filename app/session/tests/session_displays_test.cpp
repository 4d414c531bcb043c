// The session's displays as one part, on the manual loop with faked capture and displays: what
// the four parts do to each other. A reconfiguration stops input once, a held display that goes
// is no longer being reconfigured, and the end of a session puts modes back and drops restarts.

#include "app/session/session_displays.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/cursor_watcher.h"
#include "app/machine/display_capture.h"
#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_cursor_source.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_permission_probe.h"
#include "app/machine/fake_virtual_display.h"
#include "app/session/host_permissions.h"
#include "app/session/tests/quiet_arrangement.h"
#include "platform/manual_run_loop.h"

namespace kv::session::displays_tests {
namespace {

constexpr std::uint32_t kDisplay = 7;
constexpr core::DesktopRect kBounds{0, 0, 1440, 900};

machine::DisplayMode mode(std::int32_t id, std::int64_t width, std::int64_t height) {
  return machine::DisplayMode{id, width, height, width * 2, height * 2, 60, true};
}

// The four parts with the session's side of their hooks quiet, except input_paused and the
// stream's start, written down as lines.
struct DisplaysBench {
  DisplaysBench() {
    capture_source->content.displays = {machine::CaptureDisplay{kDisplay, kBounds}};
    capture_source->bounds[kDisplay] = kBounds;
    capture_source->mode_sizes[kDisplay] = core::IntSize{2880, 1800};
    machine::SystemScreen screen;
    screen.display_id = kDisplay;
    screen.bounds = kBounds;
    screen.is_builtin = true;
    screen.is_main = true;
    display_system.screen_list = {screen};
    display_system.modes[kDisplay] = {mode(1, 1440, 900), mode(2, 1280, 800)};
    display_system.current[kDisplay] = mode(1, 1440, 900);

    SessionDisplays::Services services;
    services.arrangement.run_loop = &loop;
    services.arrangement.display_system = &display_system;
    services.arrangement.capture_source = capture_source;
    services.arrangement.virtual_displays = &virtual_displays;
    services.capture = &capture;
    services.cursor_watcher = &cursor_watcher;
    services.permissions = &permissions;

    SessionDisplays::Hooks hooks;
    // The hooks that reach another of the four are left empty: the part fills them.
    hooks.arrangement = quietArrangementHooks(kDisplay);
    hooks.arrangement.begin_reconfiguration = nullptr;
    hooks.arrangement.set_reconfiguring = nullptr;
    hooks.arrangement.restart_stream = nullptr;
    hooks.arrangement.send_display_state = nullptr;
    hooks.arrangement.end_requested = nullptr;
    hooks.hold.publish_until = [](std::optional<Date>) {};
    hooks.hold.publish_viewer_name = [](std::optional<std::string>) {};
    hooks.hold.viewer_id = [] { return std::optional<std::string>("phone-1"); };
    hooks.hold.viewer_name = [] { return std::string("Pocket Viewer"); };
    hooks.stream.epoch = [this] { return epoch; };
    hooks.stream.settings = [] {
      return SessionStream::Settings{kDisplay, core::StreamProfile::baseline(), core::StreamScale::balanced};
    };
    hooks.stream.started = [this](const core::DisplayGeometry& geometry) {
      calls.push_back("started " + std::to_string(geometry.revision));
    };
    hooks.stream.failed = [] {};
    hooks.stream.viewer_draws_cursor = [] { return false; };
    hooks.stream.viewer_controls_displays = [] { return false; };
    hooks.stream.send_display_state = [](const core::HostDisplayState&) {};
    hooks.stream.send_wallpaper = [](const Bytes&) {};
    hooks.choice.in_session = [this] { return epoch.has_value(); };
    hooks.choice.selected_display = [] { return kDisplay; };
    hooks.choice.select_display = [](std::uint32_t) {};
    hooks.choice.stream_scale = [] { return core::StreamScale::balanced; };
    hooks.choice.select_stream_scale = [](core::StreamScale) {};
    hooks.choice.displays = [this]() -> const std::vector<machine::CaptureDisplay>& { return shown; };
    hooks.choice.publish_displays = [](std::vector<machine::CaptureDisplay>) {};
    hooks.choice.show_error = [](std::string) {};
    hooks.input_paused = [this](bool already) { calls.push_back(already ? "release input" : "pause input"); };
    displays = std::make_unique<SessionDisplays>(std::move(services), std::move(hooks));
  }

  void startStream() {
    displays->stream().start(*epoch);
    loop.runPending();
    ASSERT_TRUE(displays->stream().state().geometry);
    calls.clear();
  }

  // The viewer's display, kept once the session ends and held now.
  void holdVirtualDisplay() {
    displays->arrangement().startDynamicDisplay(core::DynamicDisplaySize::standard, core::DynamicScreens::beside_mac,
                                                std::nullopt, 393, 852);
    loop.advance(1);
    ASSERT_TRUE(displays->arrangement().hasVirtualDisplay());
    core::DisplayRequest keep;
    keep.action = core::DisplayRequest::Action::hold_dynamic;
    keep.hold_seconds = 60;
    displays->choice().request(keep);
    epoch.reset();
    displays->sessionEnded(true, loop.now());
    ASSERT_TRUE(displays->hold().isHeld());
    displays->stream().setReconfiguring(true);  // as a display change in progress leaves it
    calls.clear();
  }

  platform::ManualRunLoop loop;
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::DisplayCapture capture{loop, capture_source};
  machine::CursorWatcher cursor_watcher{loop, std::make_shared<machine::FakeCursorSource>()};
  machine::FakePermissionProbe probe;
  HostPermissions permissions{probe, capture_source};
  machine::FakeVirtualDisplayFactory virtual_displays;
  std::unique_ptr<SessionDisplays> displays;
  std::optional<platform::Uuid> epoch = platform::Uuid::random();
  std::vector<machine::CaptureDisplay> shown;
  std::vector<std::string> calls;
};

TEST(SessionDisplaysTest, AReconfigurationMarksTheDisplayOnceAndStopsInput) {
  DisplaysBench b;
  ASSERT_NO_FATAL_FAILURE(b.startStream());

  // A restart of a steady stream marks the display and pauses input until capture runs again.
  b.displays->stream().restart(0);
  EXPECT_TRUE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.calls, std::vector<std::string>{"pause input"});
  b.loop.runPending();
  EXPECT_FALSE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "started 2"}));

  // A mode switch begins it on the arrangement's side; the restart that follows finds the display
  // already being reconfigured and only lets go of what the viewer holds.
  b.calls.clear();
  core::DisplayRequest switch_mode;
  switch_mode.action = core::DisplayRequest::Action::set_mode;
  switch_mode.mode_id = 2;
  b.displays->choice().request(switch_mode);
  EXPECT_TRUE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "release input"}));
  b.loop.advance(1);
  b.loop.runPending();
  EXPECT_FALSE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.display_system.current[kDisplay].io_mode_id, 2);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "release input", "started 3"}));
}

TEST(SessionDisplaysTest, AHeldDisplayThatGoesIsNoLongerBeingReconfigured) {
  struct Row {
    const char* name;
    std::function<void(DisplaysBench&)> act;
    bool still_held;
  };
  const std::vector<Row> rows = {
      {"its own viewer back", [](DisplaysBench& b) { b.displays->sessionStarted(std::string("phone-1")); }, true},
      {"another viewer", [](DisplaysBench& b) { b.displays->sessionStarted(std::nullopt); }, false},
      {"its time not yet passed", [](DisplaysBench& b) { b.displays->expireHold(b.loop.now().adding(59), false); },
       true},
      {"its time passed", [](DisplaysBench& b) { b.displays->expireHold(b.loop.now().adding(61), false); }, false},
      {"another device takes over", [](DisplaysBench& b) { b.displays->releaseHold(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DisplaysBench b;
    ASSERT_NO_FATAL_FAILURE(b.startStream());
    ASSERT_NO_FATAL_FAILURE(b.holdVirtualDisplay());
    row.act(b);
    EXPECT_EQ(b.displays->arrangement().hasVirtualDisplay(), row.still_held);
    EXPECT_EQ(b.displays->stream().isReconfiguring(), row.still_held);
  }

  DisplaysBench none;  // nothing held: another device changes nothing
  none.displays->stream().setReconfiguring(true);
  none.displays->releaseHold();
  EXPECT_TRUE(none.displays->stream().isReconfiguring());
}

TEST(SessionDisplaysTest, TheEndOfASessionPutsModesBackAndDropsRestarts) {
  DisplaysBench b;
  ASSERT_NO_FATAL_FAILURE(b.startStream());
  ASSERT_TRUE(b.displays->arrangement().switchDisplayMode(mode(2, 1280, 800), kDisplay));
  b.displays->stream().restart(800);
  const auto revision = b.displays->stream().state().geometry_revision;

  b.displays->sessionEnded(false, b.loop.now());
  EXPECT_EQ(b.display_system.current[kDisplay].io_mode_id, 1);
  EXPECT_TRUE(b.displays->arrangement().state().original_modes.empty());
  EXPECT_FALSE(b.displays->stream().isReconfiguring());
  b.loop.advance(1);
  b.loop.runPending();
  EXPECT_EQ(b.displays->stream().state().geometry_revision, revision);
}

}  // namespace
}  // namespace kv::session::displays_tests
