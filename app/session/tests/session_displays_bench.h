#pragma once

// The session's displays (SessionDisplays) on the manual loop with faked capture, displays,
// permissions and virtual displays, for the tests of the display parts it holds. What they ask
// of the session is written down as lines, in the order asked:
//   "pause input", "release input"  a reconfiguration begins (already under way: release)
//   "started N"                     capture runs, its geometry revision N
//   "select N", "scale NAME"        the choice of display and scale changes
//   "displays N M …"                the list offered changes
//   "error TEXT"                    an error for the interface
// The session's side is otherwise quiet: the viewer neither draws the pointer nor controls
// displays, and nothing is published of the virtual display or its hold.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/machine/cursor_watcher.h"
#include "app/machine/display_capture.h"
#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_cursor_source.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_permission_probe.h"
#include "app/machine/fake_screen_overlay.h"
#include "app/machine/fake_virtual_display.h"
#include "app/session/host_permissions.h"
#include "app/session/session_displays.h"
#include "app/session/tests/quiet_arrangement.h"
#include "platform/manual_run_loop.h"

namespace kv::session {

struct SessionDisplaysBench {
  // Two built-in screens, the first the main one with two modes.
  static constexpr std::uint32_t kDisplay = 7;
  static constexpr std::uint32_t kSecond = 8;
  static constexpr core::DesktopRect kBounds{0, 0, 1440, 900};
  static constexpr core::DesktopRect kSecondBounds{1440, 0, 1280, 1024};

  static machine::DisplayMode mode(std::int32_t id, std::int64_t width, std::int64_t height) {
    return machine::DisplayMode{id, width, height, width * 2, height * 2, 60, true};
  }

  SessionDisplaysBench() {
    for (const auto& [id, rect, is_main] :
         {std::tuple{kDisplay, kBounds, true}, std::tuple{kSecond, kSecondBounds, false}}) {
      capture_source->content.displays.push_back(machine::CaptureDisplay{id, rect});
      capture_source->bounds[id] = rect;
      capture_source->mode_sizes[id] = core::IntSize{int(rect.width) * 2, int(rect.height) * 2};
      machine::SystemScreen screen;
      screen.display_id = id;
      screen.bounds = rect;
      screen.is_builtin = true;
      screen.is_main = is_main;
      display_system.screen_list.push_back(screen);
    }
    display_system.modes[kDisplay] = {mode(1, 1440, 900), mode(2, 1280, 800)};
    display_system.current[kDisplay] = mode(1, 1440, 900);
    probe.capture = true;
    probe.input = true;

    SessionDisplays::Services services;
    services.arrangement.run_loop = &loop;
    services.arrangement.display_system = &display_system;
    services.arrangement.capture_source = capture_source;
    services.arrangement.virtual_displays = &virtual_displays;
    services.arrangement.make_overlay = [this] {
      auto made = std::make_unique<machine::FakeScreenOverlay>();
      overlay = made.get();
      return made;
    };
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
    hooks.arrangement.selected_display = [this] { return selected; };
    hooks.hold.publish_until = [](std::optional<Date>) {};
    hooks.hold.publish_viewer_name = [](std::optional<std::string>) {};
    hooks.hold.viewer_id = [] { return std::optional<std::string>("phone-1"); };
    hooks.hold.viewer_name = [] { return std::string("Pocket Viewer"); };
    hooks.stream.epoch = [this] { return epoch; };
    hooks.stream.settings = [this] {
      return SessionStream::Settings{selected, core::StreamProfile::baseline(), scale};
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
    hooks.choice.selected_display = [this] { return selected; };
    hooks.choice.select_display = [this](std::uint32_t id) {
      calls.push_back("select " + std::to_string(id));
      selected = id;
    };
    hooks.choice.stream_scale = [this] { return scale; };
    hooks.choice.select_stream_scale = [this](core::StreamScale value) {
      calls.push_back("scale " + std::string(core::caseName(value)));
      scale = value;
    };
    hooks.choice.displays = [this]() -> const std::vector<machine::CaptureDisplay>& { return shown; };
    hooks.choice.publish_displays = [this](std::vector<machine::CaptureDisplay> list) {
      std::string line = "displays";
      for (const auto& display : list) line += " " + std::to_string(display.display_id);
      calls.push_back(line);
      shown = std::move(list);
    };
    hooks.choice.show_error = [this](std::string text) { calls.push_back("error " + text); };
    hooks.input_paused = [this](bool already) { calls.push_back(already ? "release input" : "pause input"); };
    displays = std::make_unique<SessionDisplays>(std::move(services), std::move(hooks));
  }

  // Capture runs for the session; the lines so far are dropped.
  void startStream() {
    displays->stream().start(*epoch);
    loop.runPending();
    ASSERT_TRUE(displays->stream().state().geometry);
    calls.clear();
  }

  // The viewer's own display, made for a phone's screen.
  void makeVirtualDisplay(core::DynamicScreens screens = core::DynamicScreens::beside_mac) {
    displays->arrangement().startDynamicDisplay(core::DynamicDisplaySize::standard, screens, std::nullopt, 393, 852);
    loop.advance(1.5);
    ASSERT_TRUE(displays->arrangement().hasVirtualDisplay());
  }

  platform::ManualRunLoop loop;
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::DisplayCapture capture{loop, capture_source};
  machine::CursorWatcher cursor_watcher{loop, std::make_shared<machine::FakeCursorSource>()};
  machine::FakePermissionProbe probe;
  HostPermissions permissions{probe, capture_source};
  machine::FakeVirtualDisplayFactory virtual_displays;
  machine::FakeScreenOverlay* overlay = nullptr;  // made by the arrangement on first use
  std::unique_ptr<SessionDisplays> displays;

  std::optional<platform::Uuid> epoch = platform::Uuid::random();
  std::uint32_t selected = kDisplay;
  core::StreamScale scale = core::StreamScale::balanced;
  std::vector<machine::CaptureDisplay> shown;
  std::vector<std::string> calls;
};

}  // namespace kv::session
