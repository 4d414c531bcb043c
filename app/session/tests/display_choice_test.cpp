// The choice of what is shared on its own, on the manual loop with faked capture, displays and
// permissions: the display shared first, which viewer requests change the stream and when they
// are dropped, the virtual display ended by the user in and between sessions, and the list of
// displays offered.

#include "app/session/display_choice.h"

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
#include "app/session/display_arrangement.h"
#include "app/session/display_hold.h"
#include "app/session/host_permissions.h"
#include "app/session/session_stream.h"
#include "app/session/session_texts.h"
#include "app/session/tests/quiet_arrangement.h"
#include "platform/manual_run_loop.h"

namespace kv::session::choice_tests {
namespace {

constexpr std::uint32_t kDisplay = 7;
constexpr std::uint32_t kSecond = 8;
constexpr core::DesktopRect kBounds{0, 0, 1440, 900};
constexpr core::DesktopRect kSecondBounds{1440, 0, 1280, 1024};

using Action = core::DisplayRequest::Action;

// The choice with the parts it drives; what it publishes and every stream restart are written
// down as lines, in the order they happen.
struct ChoiceBench {
  ChoiceBench() {
    for (const auto& [id, rect, is_main] : {std::tuple{kDisplay, kBounds, true}, std::tuple{kSecond, kSecondBounds, false}}) {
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
    probe.capture = true;
    probe.input = true;

    DisplayArrangement::Services arranging;
    arranging.run_loop = &loop;
    arranging.display_system = &display_system;
    arranging.capture_source = capture_source;
    arranging.virtual_displays = &virtual_displays;
    arrangement = std::make_unique<DisplayArrangement>(std::move(arranging), quietArrangementHooks(kDisplay));

    DisplayHold::Hooks holding;
    holding.publish_until = [](std::optional<Date>) {};
    holding.publish_viewer_name = [](std::optional<std::string>) {};
    holding.viewer_id = [] { return std::optional<std::string>(); };
    holding.viewer_name = [] { return std::string("Pocket Viewer"); };
    holding.released = [](std::uint32_t) {};
    hold = std::make_unique<DisplayHold>(*arrangement, std::move(holding));

    SessionStream::Services streaming;
    streaming.run_loop = &loop;
    streaming.display_system = &display_system;
    streaming.capture_source = capture_source;
    streaming.capture = &capture;
    streaming.cursor_watcher = &cursor_watcher;
    streaming.arrangement = arrangement.get();
    SessionStream::Hooks stream_hooks;
    stream_hooks.epoch = [this] { return epoch; };
    stream_hooks.settings = [this] {
      return SessionStream::Settings{selected, core::StreamProfile::baseline(), scale};
    };
    stream_hooks.begin_reconfiguration = [this] {
      calls.push_back("restart");
      stream->setReconfiguring(true);
    };
    stream_hooks.started = [](const core::DisplayGeometry&) {};
    stream_hooks.failed = [] {};
    stream_hooks.viewer_draws_cursor = [] { return false; };
    stream_hooks.viewer_controls_displays = [] { return false; };
    stream_hooks.send_display_state = [](const core::HostDisplayState&) {};
    stream_hooks.send_wallpaper = [](const Bytes&) {};
    stream = std::make_unique<SessionStream>(std::move(streaming), std::move(stream_hooks));

    DisplayChoice::Hooks hooks;
    hooks.in_session = [this] { return epoch.has_value(); };
    hooks.selected_display = [this] { return selected; };
    hooks.select_display = [this](std::uint32_t id) {
      calls.push_back("select " + std::to_string(id));
      selected = id;
    };
    hooks.stream_scale = [this] { return scale; };
    hooks.select_stream_scale = [this](core::StreamScale value) {
      calls.push_back("scale " + std::string(core::caseName(value)));
      scale = value;
    };
    hooks.displays = [this]() -> const std::vector<machine::CaptureDisplay>& { return displays; };
    hooks.publish_displays = [this](std::vector<machine::CaptureDisplay> list) {
      std::string line = "displays";
      for (const auto& display : list) line += " " + std::to_string(display.display_id);
      calls.push_back(line);
      displays = std::move(list);
    };
    hooks.show_error = [this](std::string text) { calls.push_back("error " + text); };
    choice = std::make_unique<DisplayChoice>(
        DisplayChoice::Services{&loop, &display_system, &capture, &permissions, arrangement.get(), hold.get(),
                                stream.get()},
        std::move(hooks));
  }

  void startStream() {
    stream->start(*epoch);
    loop.runPending();
    ASSERT_TRUE(stream->state().geometry);
  }

  void makeVirtualDisplay() {
    arrangement->startDynamicDisplay(core::DynamicDisplaySize::standard, core::DynamicScreens::beside_mac,
                                     std::nullopt, 393, 852);
    loop.advance(1);
    ASSERT_TRUE(arrangement->hasVirtualDisplay());
  }

  platform::ManualRunLoop loop;
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::DisplayCapture capture{loop, capture_source};
  machine::CursorWatcher cursor_watcher{loop, std::make_shared<machine::FakeCursorSource>()};
  machine::FakePermissionProbe probe;
  HostPermissions permissions{probe, capture_source};
  machine::FakeVirtualDisplayFactory virtual_displays;
  std::unique_ptr<DisplayArrangement> arrangement;
  std::unique_ptr<DisplayHold> hold;
  std::unique_ptr<SessionStream> stream;
  std::unique_ptr<DisplayChoice> choice;

  std::optional<platform::Uuid> epoch = platform::Uuid::random();
  std::uint32_t selected = kDisplay;
  core::StreamScale scale = core::StreamScale::balanced;
  std::vector<machine::CaptureDisplay> displays;
  std::vector<std::string> calls;
};

core::DisplayRequest scaleRequest(core::StreamScale scale) {
  core::DisplayRequest request;
  request.action = Action::set_stream_scale;
  request.stream_scale = scale;
  return request;
}

core::DisplayRequest displayRequest(std::uint32_t display_id) {
  core::DisplayRequest request;
  request.action = Action::set_display;
  request.display_id = display_id;
  return request;
}

core::DisplayRequest holdRequest(std::int64_t seconds) {
  core::DisplayRequest request;
  request.action = Action::hold_dynamic;
  request.hold_seconds = seconds;
  return request;
}

TEST(DisplayChoiceTest, TheFirstChoiceIsTheMainScreenElseTheFirstNumberedOne) {
  const auto screen = [](std::optional<std::uint32_t> id, bool is_main) {
    machine::SystemScreen made;
    made.display_id = id;
    made.is_main = is_main;
    return made;
  };
  struct Row {
    const char* name;
    std::vector<machine::SystemScreen> screens;
    std::uint32_t chosen;
  };
  const std::vector<Row> rows = {
      {"no screens", {}, 0},
      {"the main one", {screen(3, false), screen(5, true)}, 5},
      {"no main one", {screen(3, false), screen(4, false)}, 3},
      {"a main one without a number", {screen(std::nullopt, true), screen(4, false)}, 4},
      {"none numbered", {screen(std::nullopt, false)}, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(DisplayChoice::firstChoice(row.screens), row.chosen) << row.name;
}

TEST(DisplayChoiceTest, ARequestChangesTheStreamOnlyInASessionWhoseCaptureRunsSteady) {
  enum class Moment { no_session, before_capture, reconfiguring, streaming };
  struct Row {
    const char* name;
    Moment moment;
    core::DisplayRequest request;
    std::vector<std::string> calls;
    bool hold_asked = false;
  };
  core::DisplayRequest end_dynamic;
  end_dynamic.action = Action::end_dynamic;
  const std::vector<Row> rows = {
      {"another scale", Moment::streaming, scaleRequest(core::StreamScale::native), {"scale native", "restart"}},
      {"the scale in use", Moment::streaming, scaleRequest(core::StreamScale::balanced), {}},
      {"another offered display", Moment::streaming, displayRequest(kSecond), {"select 8", "restart"}},
      {"a display not offered", Moment::streaming, displayRequest(77), {}},
      {"the display shared", Moment::streaming, displayRequest(kDisplay), {}},
      {"another scale outside a session", Moment::no_session, scaleRequest(core::StreamScale::native), {}},
      {"another scale before capture runs", Moment::before_capture, scaleRequest(core::StreamScale::native), {}},
      {"another display while reconfiguring", Moment::reconfiguring, displayRequest(kSecond), {}},
      {"ending a virtual display there is not", Moment::streaming, end_dynamic, {}},
      {"a hold before capture runs", Moment::before_capture, holdRequest(60), {}, true},
      {"a hold outside a session", Moment::no_session, holdRequest(60), {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChoiceBench b;
    if (row.moment == Moment::streaming || row.moment == Moment::reconfiguring) {
      ASSERT_NO_FATAL_FAILURE(b.startStream());
    }
    if (row.moment == Moment::reconfiguring) b.stream->setReconfiguring(true);
    if (row.moment == Moment::no_session) b.epoch.reset();
    const auto revision = b.stream->state().geometry_revision;

    b.choice->request(row.request);
    b.loop.runPending();

    EXPECT_EQ(b.calls, row.calls);
    EXPECT_EQ(b.hold->state().asked_until.has_value(), row.hold_asked);
    const bool restarted = !row.calls.empty();
    EXPECT_EQ(b.stream->state().geometry_revision, restarted ? revision + 1 : revision);
    if (restarted) {
      EXPECT_EQ(b.stream->state().geometry->display_id, b.selected);
    }
  }
}

TEST(DisplayChoiceTest, AnEndedVirtualDisplayRestartsTheStreamAMomentLaterOnlyInASession) {
  for (const bool in_session : {true, false}) {
    SCOPED_TRACE(in_session ? "in a session" : "between sessions");
    ChoiceBench b;
    if (in_session) {
      ASSERT_NO_FATAL_FAILURE(b.startStream());
    }
    ASSERT_NO_FATAL_FAILURE(b.makeVirtualDisplay());
    if (!in_session) {
      b.epoch.reset();
      b.stream->setReconfiguring(true);  // as while a display is held for a viewer away
    }
    const auto revision = b.stream->state().geometry_revision;

    b.choice->endVirtualDisplay();
    EXPECT_FALSE(b.arrangement->hasVirtualDisplay());
    core::HostDisplayState told;
    b.arrangement->describe(told);
    EXPECT_EQ(told.dynamic_cancelled, std::optional<bool>(true));
    if (!in_session) {
      EXPECT_TRUE(b.calls.empty());
      EXPECT_FALSE(b.stream->isReconfiguring());
      continue;
    }
    EXPECT_EQ(b.calls, std::vector<std::string>{"restart"});
    EXPECT_TRUE(b.stream->isReconfiguring());
    b.loop.advance(0.79);
    EXPECT_EQ(b.stream->state().geometry_revision, revision);
    b.loop.advance(0.02);
    b.loop.runPending();
    EXPECT_EQ(b.stream->state().geometry_revision, revision + 1);
    EXPECT_FALSE(b.stream->isReconfiguring());
  }

  ChoiceBench none;  // no virtual display: nothing to end
  ASSERT_NO_FATAL_FAILURE(none.startStream());
  none.choice->endVirtualDisplay();
  none.loop.advance(1);
  EXPECT_TRUE(none.calls.empty());
}

TEST(DisplayChoiceTest, TheListChangesOnlyWhenItsDisplaysDoAndTheChoiceLeavesAGoneDisplay) {
  ChoiceBench b;
  b.probe.capture = false;
  b.choice->refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.capture_source->fetch_count, 0) << "not read without the capture permission";
  EXPECT_TRUE(b.calls.empty());

  b.probe.capture = true;
  b.selected = 9;  // no longer there
  b.choice->refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.calls, (std::vector<std::string>{"displays 7 8", "select 7"}));

  b.calls.clear();
  b.choice->refreshDisplays();  // the same displays
  b.loop.runPending();
  EXPECT_TRUE(b.calls.empty());

  b.capture_source->content.displays.erase(b.capture_source->content.displays.begin());
  b.choice->refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.calls, (std::vector<std::string>{"displays 8", "select 8"}));

  b.calls.clear();
  b.capture_source->fetch_error = machine::CapturePlatformError{"no"};
  b.choice->refreshDisplays();
  b.loop.runPending();
  EXPECT_EQ(b.calls, std::vector<std::string>{std::string("error ") + texts::kCouldNotListDisplays});

  // A list read that completes once the choice is gone is dropped.
  b.calls.clear();
  b.capture_source->fetch_error.reset();
  b.capture_source->content.displays.push_back(machine::CaptureDisplay{kDisplay, kBounds});
  b.choice->refreshDisplays();
  b.choice.reset();
  b.loop.runPending();
  EXPECT_TRUE(b.calls.empty());
}

}  // namespace
}  // namespace kv::session::choice_tests
