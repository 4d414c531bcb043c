// The session's stream on its own, on the manual loop with faked capture and displays: a start
// for the authorised session only, a capture that cannot start, restarts with the display
// reconfiguring meanwhile, the viewer taking display control, and nothing once it is gone.

#include "app/session/session_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/machine/cursor_watcher.h"
#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_cursor_source.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_virtual_display.h"
#include "app/session/display_arrangement.h"
#include "app/session/tests/quiet_arrangement.h"
#include "platform/manual_run_loop.h"
#include "testing/manual_executor.h"

namespace kv::session::stream_tests {
namespace {

// The one display every bench shares; its id is what each "state 7" line records, and kBounds is
// the place checkLayout compares the display's current bounds against.
constexpr std::uint32_t kDisplay = 7;
constexpr core::DesktopRect kBounds{0, 0, 1440, 900};

// The stream with every hook written down as a line, in the order called.
struct Bench {
  // `virtual_displays` (may be null: none can be made) and `display_work` (may be null: the
  // display state is read at once) must outlive the bench.
  explicit Bench(machine::VirtualDisplayFactory* virtual_displays = nullptr,
                 platform::Executor* display_work = nullptr) {
    // Capture lists the one display at kBounds, with a mode size twice the logical bounds in each
    // direction (2880 x 1800 against 1440 x 900).
    capture_source->content.displays = {machine::CaptureDisplay{kDisplay, kBounds}};
    capture_source->bounds[kDisplay] = kBounds;
    capture_source->mode_sizes[kDisplay] = core::IntSize{2880, 1800};
    // The system lists the same id as the built-in main screen, so the arrangement and the display
    // state both find the display capture shares.
    machine::SystemScreen screen;
    screen.display_id = kDisplay;
    screen.bounds = kBounds;
    screen.is_builtin = true;
    screen.is_main = true;
    display_system.screen_list = {screen};

    DisplayArrangement::Services arranging;
    arranging.run_loop = &loop;
    arranging.display_system = &display_system;
    arranging.capture_source = capture_source;
    arranging.virtual_displays = virtual_displays;
    // The arrangement is built on the same loop, display system and capture source as the stream,
    // so a virtual display it starts is seen by both.
    arrangement = std::make_unique<DisplayArrangement>(std::move(arranging), quietArrangementHooks(kDisplay));

    SessionStream::Services services;
    services.run_loop = &loop;
    services.display_system = &display_system;
    services.capture_source = capture_source;
    services.capture = &capture;
    services.cursor_watcher = &cursor_watcher;
    services.arrangement = arrangement.get();
    services.display_work = display_work;
    SessionStream::Hooks hooks;
    // Read on every call, so a test that replaces or resets `epoch` makes the stream treat its
    // session as ended from then on.
    hooks.epoch = [this] { return epoch; };
    hooks.settings = [] { return SessionStream::Settings{kDisplay, core::StreamProfile::baseline(), core::StreamScale::balanced}; };
    // Besides recording "begin", the hook sets the stream reconfiguring itself, so
    // isReconfiguring() shows what a begun reconfiguration leaves behind.
    hooks.begin_reconfiguration = [this] {
      calls.push_back("begin");
      stream->setReconfiguring(true);
    };
    // The revision counts captures started: 1 for the first, 2 after one restart, and so on.
    hooks.started = [this](const core::DisplayGeometry& geometry) {
      calls.push_back("started " + std::to_string(geometry.revision));
    };
    hooks.failed = [this] { calls.push_back("failed"); };
    hooks.viewer_draws_cursor = [this] { return viewer_draws_cursor; };
    hooks.viewer_controls_displays = [this] { return viewer_controls_displays; };
    hooks.send_display_state = [this](const core::HostDisplayState& state) {
      calls.push_back("state " + std::to_string(state.display_id));
    };
    hooks.send_wallpaper = [this](const Bytes&) { calls.push_back("wallpaper"); };
    stream = std::make_unique<SessionStream>(std::move(services), std::move(hooks));
  }

  platform::ManualRunLoop loop;
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::DisplayCapture capture{loop, capture_source};
  machine::CursorWatcher cursor_watcher{loop, std::make_shared<machine::FakeCursorSource>()};
  std::unique_ptr<DisplayArrangement> arrangement;
  std::unique_ptr<SessionStream> stream;
  // The epoch the stream is told to start with; a different one or none counts as no authorised
  // session.
  std::optional<platform::Uuid> epoch = platform::Uuid::random();
  bool viewer_draws_cursor = false;
  // True by default so each started capture is followed by a "state" line; one test turns it off
  // to silence sendDisplayState().
  bool viewer_controls_displays = true;
  std::vector<std::string> calls;
};

TEST(SessionStreamTest, OnlyTheAuthorisedSessionStartsAndTheViewerHearsOfItsDisplay) {
  Bench bench;
  int done = 0;
  // A start for any other epoch finishes at once, without running the loop, and leaves the
  // revision at 0.
  bench.stream->start(platform::Uuid::random(), [&] { ++done; });  // not the authorised one
  EXPECT_EQ(done, 1);
  EXPECT_EQ(bench.stream->state().geometry_revision, 0u);

  bench.stream->start(*bench.epoch, [&] { ++done; });
  bench.loop.runPending();
  EXPECT_EQ(done, 2);
  ASSERT_TRUE(bench.stream->state().geometry);
  EXPECT_EQ(bench.stream->state().geometry->display_id, kDisplay);
  EXPECT_EQ(bench.stream->state().geometry_revision, 1u);
  // The viewer does not draw the pointer by default, so the first capture carries it.
  EXPECT_TRUE(bench.stream->state().captured_with_cursor);
  EXPECT_EQ(bench.calls, (std::vector<std::string>{"started 1", "state 7"}));
}

// The display system's questions are round trips to the display server: the state a viewer is
// sent is read on the display queue and sent from the main loop, unless the session ended
// meanwhile.
TEST(SessionStreamTest, TheDisplayStateIsReadOnTheDisplayQueue) {
  // The same start twice: once with the session still running when the read comes back, once with
  // it ended in between.
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "running");
    test_support::ManualExecutor queue;
    Bench bench(nullptr, &queue);
    bench.stream->start(*bench.epoch);
    bench.loop.runPending();
    EXPECT_EQ(bench.calls, (std::vector<std::string>{"started 1"}));
    // The state is not read yet: one task waits on the display queue while "started 1" is already
    // recorded.
    EXPECT_EQ(queue.ready(), 1u);
    // Any epoch other than the one started with counts as the session having ended.
    if (ended) bench.epoch = platform::Uuid::random();
    queue.runUntilIdle();
    // The loop pass delivers the result the queue produced; only the running session gets its
    // "state" line.
    bench.loop.runPending();
    EXPECT_EQ(bench.calls, ended ? (std::vector<std::string>{"started 1"})
                                 : (std::vector<std::string>{"started 1", "state 7"}));
  }
}

TEST(SessionStreamTest, ACaptureThatCannotStartFailsUnlessTheSessionEndedMeanwhile) {
  for (const bool ended : {false, true}) {
    Bench bench;
    bench.capture_source->start_error = machine::CapturePlatformError{"no"};
    bench.stream->start(*bench.epoch);
    // Resetting the epoch before the loop runs ends the session while the failing start is still
    // under way, and the failure then goes unreported.
    if (ended) bench.epoch.reset();
    bench.loop.runPending();
    EXPECT_EQ(bench.calls, ended ? std::vector<std::string>{} : std::vector<std::string>{"failed"}) << ended;
    EXPECT_FALSE(bench.stream->state().geometry);
  }
}

TEST(SessionStreamTest, ARestartKeepsTheDisplayReconfiguringUntilTheNewCaptureRuns) {
  Bench bench;
  bench.stream->start(*bench.epoch);
  bench.loop.runPending();
  bench.calls.clear();

  // With a delay of 800, nothing but "begin" has happened after 0.5 s, and the new capture has
  // started by the full second.
  bench.stream->restart(800);
  EXPECT_TRUE(bench.stream->isReconfiguring());
  bench.loop.advance(0.5);
  EXPECT_EQ(bench.calls, std::vector<std::string>{"begin"});
  bench.loop.advance(0.5);
  bench.loop.runPending();
  EXPECT_FALSE(bench.stream->isReconfiguring());
  EXPECT_EQ(bench.calls, (std::vector<std::string>{"begin", "started 2", "state 7"}));

  // A restart whose session ended in between does nothing; none without a session.
  bench.calls.clear();
  bench.stream->restart(800);
  // Ending the session before the delay passes drops the restart and clears the reconfiguring
  // flag, so after a second only the earlier "begin" remains.
  bench.stream->endSession();
  bench.loop.advance(1);
  EXPECT_EQ(bench.calls, std::vector<std::string>{"begin"});
  EXPECT_FALSE(bench.stream->isReconfiguring());
  bench.epoch.reset();
  // With no epoch, even an immediate restart records nothing, not even "begin".
  bench.stream->restart(0);
  bench.loop.runPending();
  EXPECT_EQ(bench.calls.size(), 1u);
}

TEST(SessionStreamTest, AViewerThatDrawsThePointerGetsACaptureWithoutItOnce) {
  Bench bench;
  bench.stream->start(*bench.epoch);
  bench.loop.runPending();
  ASSERT_TRUE(bench.stream->state().captured_with_cursor);
  bench.calls.clear();

  bench.viewer_draws_cursor = true;
  // Taking display control sends the state at once; because the viewer now draws the pointer, a
  // capture without it follows, then its own state.
  bench.stream->viewerTookDisplayControl();
  bench.loop.runPending();
  EXPECT_EQ(bench.calls, (std::vector<std::string>{"state 7", "begin", "started 2", "state 7"}));
  EXPECT_FALSE(bench.stream->state().captured_with_cursor);

  bench.calls.clear();
  // The capture already lacks the pointer, so only the state is sent.
  bench.stream->viewerTookDisplayControl();  // already without the pointer
  bench.loop.runPending();
  EXPECT_EQ(bench.calls, std::vector<std::string>{"state 7"});

  bench.viewer_controls_displays = false;
  bench.calls.clear();
  bench.stream->sendDisplayState();
  // A viewer that does not control displays is sent no state at all.
  EXPECT_TRUE(bench.calls.empty());
}

TEST(SessionStreamTest, AMovedDisplayIsLostUnlessItIsTheViewersOwnWhichStartsAgain) {
  struct Row {
    const char* name;
    core::DesktopRect bounds;  // the shared display's bounds now
    bool virtual_display;
    bool reconfiguring;
    SessionStream::Layout layout;
  };
  using Layout = SessionStream::Layout;
  const core::DesktopRect moved{1440, 0, 1440, 900};
  const core::DesktopRect resized{0, 0, 1280, 800};
  const core::DesktopRect gone{0, 0, 0, 0};
  // A moved, resized or vanished display is lost; only the viewer's own virtual display that was
  // resized starts again, and nothing is lost while a reconfiguration is already under way.
  for (const Row& row : {Row{"in place", kBounds, false, false, Layout::unchanged},
                         Row{"moved", moved, false, false, Layout::lost},
                         Row{"resized", resized, false, false, Layout::lost},
                         Row{"gone", gone, false, false, Layout::lost},
                         Row{"the viewer's own, resized", resized, true, false, Layout::restarted},
                         Row{"the viewer's own, gone", gone, true, false, Layout::lost},
                         Row{"moved while reconfiguring", moved, false, true, Layout::unchanged}}) {
    SCOPED_TRACE(row.name);
    machine::FakeVirtualDisplayFactory factory;
    Bench bench(&factory);
    bench.stream->start(*bench.epoch);
    bench.loop.runPending();
    if (row.virtual_display) {
      // A 393 x 852 virtual display beside the machine's screens; the advance gives it time to
      // appear before the assertion.
      bench.arrangement->startDynamicDisplay(core::DynamicDisplaySize::standard, core::DynamicScreens::beside_mac,
                                             std::nullopt, 393, 852);
      bench.loop.advance(1);
      ASSERT_TRUE(bench.arrangement->hasVirtualDisplay());
    }
    bench.stream->setReconfiguring(row.reconfiguring);
    // What capture now reports for the shared display, which is what checkLayout() compares with
    // kBounds.
    bench.capture_source->bounds[kDisplay] = row.bounds;
    bench.calls.clear();

    EXPECT_EQ(bench.stream->checkLayout(), row.layout);
    // Only a restart begins a reconfiguration; the other outcomes call no hook.
    EXPECT_EQ(bench.calls, row.layout == Layout::restarted ? std::vector<std::string>{"begin"}
                                                            : std::vector<std::string>{});
  }

  Bench idle;  // no capture runs: nothing to look at
  idle.capture_source->bounds[kDisplay] = moved;
  // Without a running capture there is nothing to compare, so even moved bounds leave the layout
  // unchanged.
  EXPECT_EQ(idle.stream->checkLayout(), Layout::unchanged);
}

TEST(SessionStreamTest, NothingRunsOnceTheStreamIsGone) {
  Bench bench;
  bench.stream->start(*bench.epoch);
  bench.stream->restart(800);
  bench.calls.clear();
  // Destroyed while the start and the restart are still pending, so the tasks the loop then runs
  // must reach none of the bench's hooks.
  bench.stream.reset();
  bench.loop.advance(1);
  bench.loop.runPending();
  EXPECT_TRUE(bench.calls.empty());
}

}  // namespace
}  // namespace kv::session::stream_tests
