// The host session's display requests on the manual loop: each action's needs and effect,
// the delays before the stream restarts, mode switches and their restore, the viewer's own
// virtual display (beside the screens, as the only screen, resized, held, ended), the stop when
// the desktop session goes inactive and the clean-up at quit.

#include <gtest/gtest.h>

#include <QImage>

#include "app/machine/desktop_snapshot.h"
#include "app/machine/fake_corral_windows.h"
#include "app/machine/fake_desktop_picture_source.h"
#include "app/machine/in_use_status.h"
#include "app/session/session_texts.h"
#include "app/session/tests/host_session_fixture.h"
#include "core/dynamic_display_picker.h"

namespace kv::session {
namespace {

using Action = core::DisplayRequest::Action;

// The id of the side display that the bench adds to the screen list.
constexpr std::uint32_t kSecondDisplay = 8;
constexpr std::uint32_t kVirtualDisplay = 500;  // the fake factory's first id

// The pixel size is twice the point size, for example 1440 × 900 points gives 2880 × 1800 pixels.
// The last two fields are fixed at 60 and true for every mode made here.
machine::DisplayMode mode(std::int32_t id, std::int64_t width, std::int64_t height) {
  return machine::DisplayMode{id, width, height, width * 2, height * 2, 60, true};
}

// Only the action is set; every other field keeps its default, which the ignored-request rows rely
// on.
core::DisplayRequest request(Action action) {
  core::DisplayRequest r;
  r.action = action;
  return r;
}

// The size is always standard and the screens are the caller's choice. The default 393 × 852
// matches the viewer size that phoneDisplaySize assumes.
core::DisplayRequest dynamicRequest(core::DynamicScreens screens, double width = 393, double height = 852) {
  auto r = request(Action::set_dynamic);
  r.viewer_width = width;
  r.viewer_height = height;
  r.dynamic_size = core::DynamicDisplaySize::standard;
  r.screens = screens;
  return r;
}

// The picker's optional is dereferenced without a check, so this relies on a size being picked for
// these inputs. Tests use the result to predict the virtual display's points.
core::IntSize phoneDisplaySize(double width = 393, double height = 852) {
  return *core::DynamicDisplayPicker::size(width, height, core::DynamicDisplaySize::standard, std::nullopt);
}

// A connected viewer that controls displays, on a machine with two displays; the main one
// offers three modes and shows the first.
struct DisplayBench : HostSessionFixture {
  // The main display offers modes 1 to 3, with mode 1 (1440 × 900) current. A built-in side
  // display is added at x 1440. Everything is configured before make(adjust), so the session is
  // built over the finished fakes. adjust lets a test change the dependencies, for example to add
  // window corralling.
  explicit DisplayBench(const std::function<void(HostSession::Dependencies&)>& adjust = {}) {
    display_system.modes[kDisplay] = {mode(1, 1440, 900), mode(2, 1280, 800), mode(3, 1024, 640)};
    display_system.current[kDisplay] = mode(1, 1440, 900);
    machine::SystemScreen second;
    second.display_id = kSecondDisplay;
    second.localized_name = "Side";
    second.bounds = {1440, 0, 1280, 1024};
    second.is_builtin = true;
    display_system.screen_list.push_back(second);
    const auto size = phoneDisplaySize();
    // The capture source is given the side display and the virtual display's expected id (500)
    // ahead of time. Both sit at x 1440, and each has a pixel size of twice its points. Once the
    // fake factory creates id 500, its geometry is already known.
    for (const auto& [id, rect, pixels] :
         {std::tuple{kSecondDisplay, core::DesktopRect{1440, 0, 1280, 1024}, core::IntSize{1280, 1024}},
          std::tuple{kVirtualDisplay, core::DesktopRect{1440, 0, double(size.width), double(size.height)},
                     core::IntSize{size.width * 2, size.height * 2}}}) {
      capture_source->content.displays.push_back(machine::CaptureDisplay{id, rect});
      capture_source->bounds[id] = rect;
      capture_source->mode_sizes[id] = pixels;
    }
    make(adjust);
    // Every display state sent to the viewer is recorded in order, so a test can inspect the
    // latest one.
    viewer->on_display_state = [this](const core::HostDisplayState& state) { display_states.push_back(state); };
  }

  void connect() {
    connected();
    // If the connection left a reconfiguration running, the tests below would see its restart
    // instead of their own.
    ASSERT_FALSE(session->session_displays().stream().isReconfiguring());
    // The states from connecting are dropped, so a test sees only the states its own requests
    // cause.
    display_states.clear();
  }

  // Connected, with the virtual display as the only screen in use.
  void onlyThisScreen() {
    ASSERT_NO_FATAL_FAILURE(connect());
    // 1.5 seconds covers the 0.45-second creation delay and the stream restart that follows it.
    ask(dynamicRequest(core::DynamicScreens::only_this));
    run(1.5);
    ASSERT_EQ(session->session_displays().arrangement().state().dynamic_state->screens,
              core::DynamicScreens::only_this);
  }

  void ask(const core::DisplayRequest& r) {
    // requestDisplay only queues the packet; carryControl delivers it to the session.
    viewer->requestDisplay(r);
    carryControl();
  }
  // Advances the clock in small steps, carrying control packets as they are sent.
  void run(double seconds) {
    // The loop runs in steps of 0.05 seconds, and the last step is cut to what is left. For
    // example, run(0.79) takes fifteen steps of 0.05 and then one of 0.04. The 1e-9 threshold
    // stops an extra step that floating-point drift would otherwise add.
    for (double left = seconds; left > 1e-9; left -= 0.05) {
      loop.advance(std::min(0.05, left));
      carryControl();
    }
  }

  std::vector<core::HostDisplayState> display_states;
};

// restart_ms is the delay after which the geometry revision must rise by one; 0 means it rises at
// once. With nothing there, the request is ignored, and after a second no revision, no
// reconfiguration and no state have appeared.
TEST(DisplayRequestTest, EachActionNeedsItsFieldsAndRestartsTheStreamAfterItsDelay) {
  struct Row {
    const char* name;
    core::DisplayRequest request;
    std::optional<int> restart_ms;  // nothing: ignored, nothing sent
    std::function<void(DisplayBench&)> check;
  };
  auto set_mode = [](std::int32_t id) {
    auto r = request(Action::set_mode);
    r.mode_id = id;
    return r;
  };
  auto match = request(Action::match_viewer);
  // 650 × 300 fits the 1024 × 640 mode best, so match_viewer lands on mode 3.
  match.viewer_width = 650;  // a small screen: the smallest mode fits it best
  match.viewer_height = 300;
  auto scale = [](core::StreamScale value) {
    auto r = request(Action::set_stream_scale);
    r.stream_scale = value;
    return r;
  };
  auto display = [](std::uint32_t id) {
    auto r = request(Action::set_display);
    r.display_id = id;
    return r;
  };
  // A hold takes effect only when the viewer leaves, so this row expects no restart.
  auto hold = request(Action::hold_dynamic);
  hold.hold_seconds = 120;
  const std::vector<Row> rows = {
      {"set_mode switches", set_mode(2), 600,
       [](DisplayBench& b) {
         EXPECT_EQ(b.display_system.current[HostSessionFixture::kDisplay].io_mode_id, 2);
         // The mode that was in use before the first switch, mode 1, is recorded so that it can be
         // restored later.
         EXPECT_EQ(b.session->session_displays().arrangement().state().original_modes.at(HostSessionFixture::kDisplay)
                       .io_mode_id,
                   1);
       }},
      {"set_mode to the mode in use", set_mode(1), std::nullopt,
       [](DisplayBench& b) { EXPECT_TRUE(b.display_system.switches.empty()); }},
      {"set_mode to an unknown mode", set_mode(42), std::nullopt,
       [](DisplayBench& b) { EXPECT_TRUE(b.display_system.switches.empty()); }},
      {"match_viewer picks a mode", match, 600,
       [](DisplayBench& b) { EXPECT_EQ(b.display_system.current[HostSessionFixture::kDisplay].io_mode_id, 3); }},
      {"restore with nothing recorded", request(Action::restore), std::nullopt,
       [](DisplayBench& b) { EXPECT_TRUE(b.display_system.switches.empty()); }},
      {"set_stream_scale to another scale", scale(core::StreamScale::native), 0,
       [](DisplayBench& b) { EXPECT_EQ(b.session->stream_scale.get(), core::StreamScale::native); }},
      {"set_stream_scale to the scale in use", scale(core::StreamScale::balanced), std::nullopt, {}},
      {"set_display to another offered display", display(kSecondDisplay), 0,
       [](DisplayBench& b) {
         EXPECT_EQ(b.session->selected_display.get(), kSecondDisplay);
         EXPECT_EQ(b.session->session_displays().stream().state().geometry->display_id, kSecondDisplay);
       }},
      {"set_display to a display not offered", display(77), std::nullopt, {}},
      {"set_display to the shared display", display(HostSessionFixture::kDisplay), std::nullopt, {}},
      // Created at once, shown at twice its points within 0.2 s, then restarted after 300 ms.
      {"set_dynamic beside the screens", dynamicRequest(core::DynamicScreens::beside_mac), 200 + 300,
       [](DisplayBench& b) {
         ASSERT_TRUE(b.virtual_displays.last && b.virtual_displays.last->alive);
         EXPECT_EQ(b.session->selected_display.get(), kVirtualDisplay);
         EXPECT_EQ(b.virtual_displays.names, std::vector<std::string>{"Kestrelvane · Viewer"});
         EXPECT_FALSE(b.overlay);  // nothing covers the screens
       }},
      {"end_dynamic without a virtual display", request(Action::end_dynamic), std::nullopt, {}},
      {"hold_dynamic", hold, std::nullopt,
       [](DisplayBench& b) {
         ASSERT_TRUE(b.session->session_displays().hold().state().asked_until);
         // The ask is made at t and checked after run(1.0) at t + 1, so t + 120 seconds equals now
         // + 119.
         EXPECT_NEAR(b.session->session_displays().hold().state().asked_until->since_reference,
                     b.loop.now().since_reference + 119, 0.01);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DisplayBench b;
    ASSERT_NO_FATAL_FAILURE(b.connect());
    // The revision is taken before the request, so every later check is relative to it.
    const auto revision = b.session->session_displays().stream().state().geometry_revision;
    b.ask(row.request);
    if (!row.restart_ms) {
      b.run(1.0);
      EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision);
      EXPECT_FALSE(b.session->session_displays().stream().isReconfiguring());
      EXPECT_TRUE(b.display_states.empty());
    } else {
      if (*row.restart_ms > 0) {
        EXPECT_TRUE(b.session->session_displays().stream().isReconfiguring());
        // This runs to 10 ms before the delay. For 500 ms it runs 0.49 seconds, and the revision
        // must not have moved yet.
        b.run(*row.restart_ms / 1000.0 - 0.01);
        EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision) << "restarted early";
      }
      // 0.02 seconds more crosses the delay, for example 0.51 seconds for a 500 ms delay, so the
      // restart must have happened.
      b.run(0.02);
      EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision + 1);
      EXPECT_FALSE(b.session->session_displays().stream().isReconfiguring());
      ASSERT_FALSE(b.display_states.empty());
      // Every restart sends the viewer a state that offers virtual displays.
      EXPECT_EQ(b.display_states.back().supports_dynamic, std::optional<bool>(true));
    }
    if (row.check) row.check(b);
  }
}

TEST(DisplayRequestTest, EndingTheVirtualDisplayRestartsOn800MsLaterOnTheDisplayBefore) {
  // After the virtual display ends, the restart comes 800 ms later, on the display that was shared
  // before it.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  b.ask(dynamicRequest(core::DynamicScreens::beside_mac));
  b.run(1.0);
  ASSERT_EQ(b.session->selected_display.get(), kVirtualDisplay);
  ASSERT_TRUE(b.display_states.back().dynamic);
  // The text is the virtual display's width and height in points, followed by where it sits.
  EXPECT_EQ(b.session->dynamic_text.get(), std::optional<std::string>(std::to_string(phoneDisplaySize().width) + " × " +
                                                                       std::to_string(phoneDisplaySize().height) +
                                                                       " · beside your screens"));
  const auto revision = b.session->session_displays().stream().state().geometry_revision;
  b.ask(request(Action::end_dynamic));
  EXPECT_FALSE(b.virtual_displays.last->alive);  // no windows to wait for
  // The selection switches back at once; only the stream restart waits.
  EXPECT_EQ(b.session->selected_display.get(), HostSessionFixture::kDisplay);
  // At 0.79 seconds the 0.8-second delay has not passed.
  b.run(0.79);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision);
  // At 0.81 seconds it has passed, so the stream restarts on kDisplay.
  b.run(0.02);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision + 1);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry->display_id, HostSessionFixture::kDisplay);
  EXPECT_FALSE(b.display_states.back().dynamic);
  EXPECT_FALSE(b.session->dynamic_text.get());
}

TEST(DisplayRequestTest, NothingChangesBeforeTheViewerIsAuthorisedOrWhileAReconfigurationRuns) {
  // The first bench stops sharing and then delivers a mode request straight through the peer. With
  // no authorisation left, the mode is not switched.
  DisplayBench b;
  b.streaming();  // authorised, but the request arrives straight from the peer before control
  b.session->stop(texts::kSharingStopped, false);
  auto r = request(Action::set_mode);
  r.mode_id = 2;
  b.session->peer().on_display_request(r);
  EXPECT_TRUE(b.display_system.switches.empty());

  // The second bench starts a mode-2 switch. While that reconfiguration runs, a mode-3 request and
  // a virtual-display request are both dropped, not queued: after a second there is one switch and
  // no virtual display.
  DisplayBench c;
  ASSERT_NO_FATAL_FAILURE(c.connect());
  c.ask(r);
  ASSERT_TRUE(c.session->session_displays().stream().isReconfiguring());
  r.mode_id = 3;
  c.ask(r);
  c.ask(dynamicRequest(core::DynamicScreens::beside_mac));
  c.run(1.0);
  EXPECT_EQ(c.display_system.switches.size(), 1u);
  EXPECT_EQ(c.display_system.current[HostSessionFixture::kDisplay].io_mode_id, 2);
  EXPECT_TRUE(c.virtual_displays.names.empty());
}

TEST(DisplayRequestTest, TheFirstOriginalModeIsKeptAndRestoreForgetsItOnlyOnceItIsBack) {
  // Two switches in a row (to 2, then to 3) keep mode 1 as the original, not mode 2.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  auto r = request(Action::set_mode);
  r.mode_id = 2;
  b.ask(r);
  b.run(1.0);
  r.mode_id = 3;
  b.ask(r);
  b.run(1.0);
  EXPECT_EQ(b.session->session_displays().arrangement().state().original_modes.at(HostSessionFixture::kDisplay)
                .io_mode_id,
            1);
  EXPECT_EQ(b.display_states.back().original_mode_id, 1);
  EXPECT_EQ(b.display_states.back().current_mode_id, 3);

  // A switch back that the display refuses keeps the original for the stop to put back.
  b.display_system.switch_succeeds = false;
  const auto states_before = b.display_states.size();
  b.ask(request(Action::restore));
  EXPECT_EQ(b.session->session_displays().arrangement().state().original_modes.count(HostSessionFixture::kDisplay), 1u);
  EXPECT_FALSE(b.session->session_displays().stream().isReconfiguring());
  EXPECT_EQ(b.display_states.size(), states_before + 1);  // the viewer sees nothing changed
  b.display_system.switch_succeeds = true;
  // With the switch allowed, the original is forgotten only after the display is back on mode 1.
  b.ask(request(Action::restore));
  EXPECT_TRUE(b.session->session_displays().arrangement().state().original_modes.empty());
  EXPECT_EQ(b.display_system.current[HostSessionFixture::kDisplay].io_mode_id, 1);
  b.run(1.0);
  EXPECT_EQ(b.display_states.back().original_mode_id, 1);

  // Refused again: the stop puts the original mode back.
  r.mode_id = 2;
  b.ask(r);
  b.run(1.0);
  b.display_system.switch_succeeds = false;
  b.ask(request(Action::restore));
  b.display_system.switch_succeeds = true;
  b.session->stop(texts::kSharingStopped, false);
  EXPECT_EQ(b.display_system.current[HostSessionFixture::kDisplay].io_mode_id, 1);
  EXPECT_TRUE(b.session->session_displays().arrangement().state().original_modes.empty());
}

TEST(DisplayRequestTest, HoldingForNoSecondsClearsTheHold) {
  // An ask of zero seconds clears an earlier ask instead of recording a hold that would end at
  // once.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  auto hold = request(Action::hold_dynamic);
  hold.hold_seconds = 60;
  b.ask(hold);
  ASSERT_TRUE(b.session->session_displays().hold().state().asked_until);
  hold.hold_seconds = 0;
  b.ask(hold);
  EXPECT_FALSE(b.session->session_displays().hold().state().asked_until);
}

TEST(DisplayRequestTest, TheWallpaperIsTriedOncePerDisplayEvenWhenTheSnapshotFails) {
  // The picture source starts with no picture, so the first snapshot has nothing to send.
  auto pictures = std::make_shared<machine::FakeDesktopPictureSource>();
  QImage picture(64, 40, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(machine::encodeJPEG(picture, 0.7));  // Qt's image plugins load on this thread
  DisplayBench b([&](HostSession::Dependencies& d) { d.desktop_pictures = pictures; });
  int wallpapers = 0;
  b.viewer->on_wallpaper = [&](const Bytes&) { ++wallpapers; };
  ASSERT_NO_FATAL_FAILURE(b.connect());
  // The first snapshot had nothing to show; a picture that appears later is not sent.
  const auto carry = [&] {
    b.carryControl();
    return false;
  };
  waitUntil(b.loop, carry, 0.3);
  pictures->picture_file = picture;
  // A new display-control round after the picture appears still sends no wallpaper, because each
  // display is tried only once.
  b.session->peer().on_viewer_display_control();
  waitUntil(b.loop, carry, 0.3);
  EXPECT_EQ(wallpapers, 0);
}

TEST(DisplayRequestTest, ASecondRestartDuringAReconfigurationRestartsAgainButKeepsTheControlDeadline) {
  // The first restart is due at 0.6 seconds and the second, made at 0.2 seconds with 300 ms, is
  // due at 0.5. Both fire: the revision rises by one at 0.55 and by two at 0.65. The control
  // deadline set by the first restart, uptime + 30, is not pushed back by the second.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  const auto revision = b.session->session_displays().stream().state().geometry_revision;
  HostSessionTestAccess::restartStream(*b.session, 600);
  const auto deadline = b.session->control().state().deadline;
  ASSERT_EQ(deadline, b.loop.uptime() + 30);
  b.run(0.2);
  HostSessionTestAccess::restartStream(*b.session, 300);
  EXPECT_EQ(b.session->control().state().deadline, deadline);
  b.run(0.35);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision + 1);
  b.run(0.1);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision + 2);
}

// --- The viewer's virtual display -------------------------------------------------------------

TEST(DynamicDisplayTest, OnlyThisScreenCoversBlocksAndHidesThenBesideTheScreensGivesItAllBack) {
  // Asking for the virtual display as the only screen covers the screens, takes local input and
  // hides the pointer at once. The display itself is created 0.45 seconds later.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  b.ask(dynamicRequest(core::DynamicScreens::only_this));
  // At once: covered (nothing uncovered yet), local input taken, pointer hidden.
  ASSERT_TRUE(b.overlay);
  EXPECT_TRUE(b.overlay->shown);
  EXPECT_EQ(b.overlay->viewer_name, "Pocket Viewer");
  EXPECT_TRUE(b.overlay->uncovered.empty());
  EXPECT_TRUE(b.local_devices.isGrabbed());
  EXPECT_TRUE(b.overlay->status().input_blocked.get());
  EXPECT_TRUE(b.pointer.hidden);
  // The display is made after 0.45 s and left uncovered.
  b.run(0.4);
  EXPECT_TRUE(b.virtual_displays.names.empty());
  b.run(0.1);
  ASSERT_EQ(b.virtual_displays.names.size(), 1u);
  EXPECT_EQ(b.overlay->uncovered, std::set<std::uint32_t>{kVirtualDisplay});
  // One more second lets the stream restart move onto the virtual display.
  b.run(1.0);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry->display_id, kVirtualDisplay);
  EXPECT_TRUE(b.session->session_displays().arrangement().state().is_only_screen);
  EXPECT_EQ(b.display_states.back().dynamic->screens, core::DynamicScreens::only_this);

  // The same request again changes nothing.
  const auto revision = b.session->session_displays().stream().state().geometry_revision;
  // The same screens and size as before restart nothing, so the revision is unchanged.
  b.ask(dynamicRequest(core::DynamicScreens::only_this));
  b.run(1.0);
  EXPECT_EQ(b.session->session_displays().stream().state().geometry_revision, revision);

  // Moving beside the screens gives back the cover, input and pointer, and keeps the same virtual
  // display without creating another.
  b.ask(dynamicRequest(core::DynamicScreens::beside_mac));
  b.run(1.0);
  EXPECT_FALSE(b.overlay->shown);
  EXPECT_FALSE(b.local_devices.isGrabbed());
  EXPECT_FALSE(b.pointer.hidden);
  EXPECT_FALSE(b.session->session_displays().arrangement().state().is_only_screen);
  EXPECT_TRUE(b.virtual_displays.last->alive);
  EXPECT_EQ(b.virtual_displays.names.size(), 1u);
  EXPECT_EQ(b.display_states.back().dynamic->screens, core::DynamicScreens::beside_mac);
}

TEST(DynamicDisplayTest, AFailedCreationUndoesOnlyThisScreenAndIsReportedOnce) {
  // When the factory cannot create a display, only-this-screen is undone, the error is shown and
  // no reconfiguration stays open.
  DisplayBench b;
  b.virtual_displays.can_create = false;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  b.ask(dynamicRequest(core::DynamicScreens::only_this));
  b.run(1.0);
  EXPECT_EQ(b.session->error_message.get(), std::optional<std::string>(texts::kCouldNotCreateDisplay));
  EXPECT_FALSE(b.session->session_displays().arrangement().state().dynamic_state);
  EXPECT_FALSE(b.session->dynamic_text.get());
  EXPECT_FALSE(b.session->session_displays().stream().isReconfiguring());
  EXPECT_FALSE(b.overlay->shown);
  EXPECT_FALSE(b.local_devices.isGrabbed());
  EXPECT_FALSE(b.pointer.hidden);
  ASSERT_FALSE(b.display_states.empty());
  EXPECT_EQ(b.display_states.back().dynamic_failed, std::optional<bool>(true));
  // The failure flag is sent once: the next display-control state no longer carries it.
  b.session->peer().on_viewer_display_control();
  b.carryControl();
  EXPECT_FALSE(b.display_states.back().dynamic_failed);
}

TEST(DynamicDisplayTest, AFailedResizeKeepsTheSizeTheDisplayHas) {
  // When applying a new size fails, the arrangement, the text, the reported state and the
  // display's width all keep the old size.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  b.ask(dynamicRequest(core::DynamicScreens::beside_mac));
  b.run(1.0);
  const auto before = *b.session->session_displays().arrangement().state().dynamic_state;
  const auto text = b.session->dynamic_text.get();
  b.virtual_displays.last->apply_succeeds = false;
  b.ask(dynamicRequest(core::DynamicScreens::beside_mac, 430, 932));
  b.run(1.0);
  EXPECT_EQ(b.session->session_displays().arrangement().state().dynamic_state, std::optional(before));
  EXPECT_EQ(b.session->dynamic_text.get(), text);
  EXPECT_FALSE(b.session->session_displays().stream().isReconfiguring());
  ASSERT_TRUE(b.display_states.back().dynamic);
  EXPECT_EQ(*b.display_states.back().dynamic, before);
  EXPECT_EQ(b.virtual_displays.last->width, before.width);
}

TEST(DynamicDisplayTest, WithoutTheTwiceSizeModeEachCandidateIsTriedThenTheRequestedSizeIsUsed) {
  // When the display never reaches the twice-size mode, each candidate is tried in turn: the size
  // itself, 2 points taller, 2 points wider, then both. After that the requested size is applied
  // again. Twelve seconds lets every attempt run.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  b.virtual_displays.reaches_hidpi = false;
  b.ask(dynamicRequest(core::DynamicScreens::beside_mac));
  b.run(12.0);
  const auto s = phoneDisplaySize();
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  EXPECT_EQ(b.virtual_displays.last->applied,
            (std::vector<std::pair<int, int>>{{w, h}, {w, h + 2}, {w + 2, h}, {w + 2, h + 2}, {w, h}}));
  EXPECT_EQ(b.session->session_displays().stream().state().geometry->display_id, kVirtualDisplay);
  EXPECT_FALSE(b.session->session_displays().stream().isReconfiguring());
}

TEST(DynamicDisplayTest, ClosingWhileTheCreationWaitsStopsThatCreation) {
  // Ending the display during the 0.45-second wait before the resize stops that resize: no new
  // size is applied and no second display is made. The viewer is told the request was cancelled.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  b.ask(dynamicRequest(core::DynamicScreens::beside_mac));
  b.run(1.0);
  // Entering only-this-screen waits 0.45 s before the resize; the display ends meanwhile.
  b.ask(dynamicRequest(core::DynamicScreens::only_this, 430, 932));
  const auto applied = b.virtual_displays.last->applied.size();
  b.session->endDynamicDisplay();
  b.run(2.0);
  EXPECT_EQ(b.virtual_displays.last->applied.size(), applied);
  EXPECT_EQ(b.virtual_displays.names.size(), 1u);
  EXPECT_FALSE(b.virtual_displays.last->alive);
  EXPECT_FALSE(b.session->session_displays().arrangement().state().dynamic_state);
  EXPECT_EQ(b.session->selected_display.get(), HostSessionFixture::kDisplay);
  EXPECT_EQ(b.display_states.back().dynamic_cancelled, std::optional<bool>(true));
  EXPECT_FALSE(b.overlay->shown);
  EXPECT_FALSE(b.local_devices.isGrabbed());
}

TEST(DynamicDisplayTest, AViewerThatLeavesWithAHoldFindsTheDisplayUntilTheHoldPasses) {
  // A 30-second hold keeps the virtual display after the viewer disconnects. The local input and
  // pointer are given back, and the cover shows the end time. At 29 seconds the display is still
  // alive; by 31 seconds the hold has ended and the display is gone.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.onlyThisScreen());
  auto hold = request(Action::hold_dynamic);
  hold.hold_seconds = 30;
  b.ask(hold);
  b.session->peer().disconnect();  // the viewer is gone
  b.pump();
  ASSERT_TRUE(b.session->dynamic_held_until.get());
  EXPECT_FALSE(b.session->session_displays().hold().state().viewer_id);  // not an account device
  EXPECT_TRUE(b.virtual_displays.last->alive);
  EXPECT_EQ(b.overlay->held_until, b.session->dynamic_held_until.get());
  EXPECT_FALSE(b.local_devices.isGrabbed());  // the person at the machine may press "End"
  EXPECT_FALSE(b.pointer.hidden);
  b.run(29.0);
  EXPECT_TRUE(b.virtual_displays.last->alive);
  b.run(2.0);  // the hold ends; the display goes half a second after the windows are back
  EXPECT_FALSE(b.virtual_displays.last->alive);
  EXPECT_FALSE(b.session->dynamic_held_until.get());
  EXPECT_FALSE(b.overlay->shown);
}

TEST(DynamicDisplayTest, TheEscapeHoldOfThePersonAtTheMachineEndsTheVirtualDisplay) {
  // The handler's first argument reports the escape key as down. Holding it for 2.1 seconds ends
  // the virtual display, and a further second gives everything back and restarts on kDisplay.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.onlyThisScreen());
  ASSERT_TRUE(b.local_devices.handler);
  b.local_devices.handler(true, false);
  EXPECT_TRUE(b.overlay->status().escape_down_at.get());
  b.run(2.1);
  EXPECT_FALSE(b.session->session_displays().arrangement().state().dynamic_state);
  b.run(1.0);
  EXPECT_FALSE(b.virtual_displays.last->alive);
  EXPECT_FALSE(b.overlay->shown);
  EXPECT_FALSE(b.local_devices.isGrabbed());
  EXPECT_EQ(b.session->session_displays().stream().state().geometry->display_id, HostSessionFixture::kDisplay);
}

TEST(DynamicDisplayTest, OtherWindowsAreKeptOnTheOnlyScreenAndPutBackWhenItEnds) {
  // The window starts at 100,100 with a size of 400 × 300, and its place there is restored when
  // the virtual display ends.
  machine::FakeCorralWindows windows;
  const auto notes = windows.add(4242, "Notes", "Shopping list", {100, 100, 400, 300});
  DisplayBench b([&](HostSession::Dependencies& d) { d.corral_windows = &windows; });
  ASSERT_NO_FATAL_FAILURE(b.onlyThisScreen());
  // Centred across the display, below the strip kept free at its top.
  const core::DesktopRect display = b.capture_source->bounds[kVirtualDisplay];
  // The target is display.x + (display.width − 400) / 2 across, and 25 points below the display's
  // top.
  const machine::CorralRect target{display.x + (display.width - 400) / 2, display.y + 25, 400, 300};
  ASSERT_TRUE(waitUntil(b.loop, [&] {
    const auto f = windows.frame(notes);
    return f.x == target.x && f.y == target.y;
  }));
  // Dragged back out, it is moved in again by a later round (one every two seconds).
  windows.setPosition(notes, {50, 60});
  b.run(2.1);
  ASSERT_TRUE(waitUntil(b.loop, [&] { return windows.frame(notes).x == target.x; }));

  b.ask(request(Action::end_dynamic));
  ASSERT_TRUE(waitUntil(b.loop, [&] {
    const auto f = windows.frame(notes);
    return f.x == 100 && f.y == 100;
  }));
  // The display goes half a second after the windows are back.
  EXPECT_TRUE(b.virtual_displays.last->alive);
  b.run(0.6);
  EXPECT_FALSE(b.virtual_displays.last->alive);
  EXPECT_FALSE(b.overlay->shown);
}

TEST(DynamicDisplayTest, NoWindowIsMovedOntoADisplayOfAHundredPointsOrLess) {
  // With the virtual display cut to 100 points wide, no window is moved onto it.
  machine::FakeCorralWindows windows;
  const auto notes = windows.add(4242, "Notes", "Shopping list", {100, 100, 400, 300});
  DisplayBench b([&](HostSession::Dependencies& d) { d.corral_windows = &windows; });
  b.capture_source->bounds[kVirtualDisplay].width = 100;
  ASSERT_NO_FATAL_FAILURE(b.onlyThisScreen());
  // 4.5 seconds spans at least two two-second rounds, and the wait that follows gives any round
  // under way time to finish.
  b.run(4.5);
  waitUntil(b.loop, [] { return false; }, 0.3);  // any pass under way has its time
  EXPECT_EQ(windows.moves, 0);
  EXPECT_EQ(windows.frame(notes).x, 100);
}

// --- Around the session -----------------------------------------------------------------------

TEST(ProcessEventsTest, AnInactiveDesktopSessionStopsSharing) {
  // When the desktop session goes inactive, sharing stops with its own message and the
  // authorisation ends.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.connect());
  ASSERT_TRUE(b.session_activity.isWatching());
  b.session_activity.becomeInactive();
  EXPECT_EQ(b.session->state.get(), "Mac session became inactive. Sharing stopped.");
  EXPECT_FALSE(b.session->authorized_epoch());
  EXPECT_FALSE(b.session->is_hosting.get());
  // Destroying the session stops the watch on session activity.
  b.session.reset();
  EXPECT_FALSE(b.session_activity.isWatching());
}

TEST(ProcessEventsTest, QuittingDuringOnlyThisScreenGivesEverythingBackBeforeItReturns) {
  // Stopping and then preparing for termination gives back input, the pointer and the cover, and
  // ends the virtual display before prepareForTermination returns.
  DisplayBench b;
  ASSERT_NO_FATAL_FAILURE(b.onlyThisScreen());
  ASSERT_TRUE(b.pointer.hidden && b.local_devices.isGrabbed() && b.virtual_displays.last->alive);
  b.session->stop(texts::kSharingStopped, false);
  b.session->prepareForTermination();
  EXPECT_FALSE(b.local_devices.isGrabbed());
  EXPECT_FALSE(b.pointer.hidden);
  EXPECT_FALSE(b.virtual_displays.last->alive);
  EXPECT_FALSE(b.overlay->shown);
}

}  // namespace
}  // namespace kv::session
