// The host session on the real X11 services of a private Xvfb: permissions, display list,
// capture into the peer, input through the lease and the keep-awake hold. Network and media
// stay in memory.

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/machine/capture_source_x11.h"
#include "app/machine/capture_stream_x11.h"
#include "app/machine/cursor_source_x11.h"
#include "app/machine/desktop_commands_x11.h"
#include "app/machine/display_sleep_blocker_x11.h"
#include "app/machine/display_system_x11.h"
#include "app/machine/event_poster_x11.h"
#include "app/machine/local_input_monitor_x11.h"
#include "app/machine/permission_probe_x11.h"
#include "app/session/session_texts.h"
#include "app/session/tests/host_session_fixture.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::session {
namespace {

using test_support::waitUntil;

// A host session on the services of one private X server, each with its own connection as the
// host opens them.
struct X11Host {
  explicit X11Host(const test_support::XvfbServer::Options& options = {})
      : server(test_support::XvfbServer::start(options)), name(server->displayName()) {
    b.make([&](HostSession::Dependencies& d) {
      d.capture_source = machine::CaptureSourceX11::open(b.loop, name);
      d.display_system = display_system.get();
      d.event_poster = machine::EventPosterX11::open(b.loop, name);
      d.desktop_commands = machine::DesktopCommandsX11::open(name);
      d.cursor_source = machine::CursorSourceX11::open(name);
      d.permission_probe = &probe;
      d.sleep_blocker = &blocker;
      d.local_input_monitor = &monitor;
    });
  }
  // The session goes before the services it was given, however the test ends.
  // A stopped capture stream's thread may still be closing its connection to the server.
  ~X11Host() {
    b.session.reset();
    machine::CaptureStreamX11::waitForStoppedThreads();
  }

  HostSession& host() { return *b.session; }

  // Approved and streaming the first display, the viewer holding the input lease.
  void streamingWithControl() {
    host().refreshDisplays();
    ASSERT_TRUE(waitUntil(b.loop, [&] { return !host().displays.get().empty(); }));
    EXPECT_EQ(host().selected_display.get(), host().displays.get().front().display_id);
    b.viewerAsks();
    host().approvePendingRequest();
    ASSERT_TRUE(waitUntil(b.loop, [&] { return host().is_streaming.get(); }));
    ASSERT_TRUE(host().session_displays().stream().state().geometry);
    EXPECT_EQ(host().session_displays().stream().state().geometry->display_id, host().selected_display.get());
    ASSERT_TRUE(waitUntil(b.loop, [&] { return !b.hostMedia()->pushed_timestamps.empty(); }));
    host().peer().on_input(b.input(core::InputKind::lease, ++sequence));
    ASSERT_TRUE(host().control().state().authority);
  }

  std::unique_ptr<test_support::XvfbServer> server;
  std::string name;
  HostSessionFixture b;
  std::unique_ptr<machine::DisplaySystemX11> display_system = machine::DisplaySystemX11::open(name);
  machine::PermissionProbeX11 probe{name};
  machine::DisplaySleepBlockerX11 blocker{name};
  machine::LocalInputMonitorX11 monitor{b.loop, name};
  std::uint64_t sequence = 0;
};

TEST(HostSessionX11Test, AnApprovedViewerGetsTheScreenAndItsInputIsPosted) {
  X11Host x;
  HostSession& host = x.host();
  EXPECT_TRUE(host.permissions().capture_allowed.get());
  EXPECT_TRUE(host.permissions().input_allowed.get());

  ASSERT_NO_FATAL_FAILURE(x.streamingWithControl());
  host.peer().on_input(x.b.input(core::InputKind::pointer, ++x.sequence));
  x.b.pump();
  EXPECT_TRUE(host.authorized_epoch());

  x.b.loop.advance(0.25);
  EXPECT_TRUE(host.keep_awake().is_held());
  host.stop("Sharing stopped", false);
  x.b.loop.advance(0.25);
  EXPECT_FALSE(host.keep_awake().is_held());
}

// A server that takes no new client (its client table full) is no revoked permission: the
// session streams on through the watchdog's permission checks.
TEST(HostSessionX11Test, AFullClientTableDoesNotEndTheSession) {
  test_support::XvfbServer::Options options;
  options.extra_arguments = {"-maxclients", "64"};
  X11Host x(options);
  HostSession& host = x.host();
  ASSERT_NO_FATAL_FAILURE(x.streamingWithControl());

  test_support::FullClientTable full(x.name);
  ASSERT_GT(full.taken(), 0u);
  const auto epoch = host.authorized_epoch();
  const std::size_t pictures = x.b.hostMedia()->pushed_timestamps.size();
  for (int second = 0; second < 5; ++second) {
    ASSERT_EQ(host.authorized_epoch(), epoch) << host.state.get();
    host.peer().on_input(x.b.input(core::InputKind::lease, ++x.sequence));
    for (int tick = 0; tick < 4; ++tick) x.b.loop.advance(0.25);
  }
  EXPECT_EQ(host.authorized_epoch(), epoch);
  EXPECT_TRUE(host.is_streaming.get());
  EXPECT_TRUE(host.permissions().input_allowed.get());
  EXPECT_NE(host.state.get(), texts::kPermissionRevoked);
  EXPECT_TRUE(waitUntil(x.b.loop, [&] { return x.b.hostMedia()->pushed_timestamps.size() > pictures; }));
}

// A viewer that draws the pointer itself has the session capture again without it at once: the
// new stream takes over the connection the first one left. The screen is redrawn in full all
// along, and once just as the new stream empties the damage region the connection kept (forced
// there by the take-over hook). Five seconds after the restart the viewer still gets new
// pictures.
TEST(HostSessionX11Test, ForAViewerThatDrawsThePointerThePicturesGoOnChangingAfterTheRestart) {
  X11Host x;
  HostSession& host = x.host();
  test_support::X11TestClient drawing(x.name);
  test_support::X11TestClient at_take_over(x.name);
  const auto [width, height] = drawing.screenSize();
  const Window canvas = drawing.createWindow(0, 0, width, height, 0x202020);
  drawing.sync();
  std::atomic<int> take_overs{0};
  machine::CaptureStreamX11::setTakeOverHookForTesting([&](Display*) {
    ++take_overs;
    at_take_over.fillRectangle(canvas, 0, 0, width, height, 0x5080c0);
    at_take_over.sync();
  });
  struct HookCleanup {
    ~HookCleanup() { machine::CaptureStreamX11::setTakeOverHookForTesting({}); }
  } hook_cleanup;
  // Dense content: the whole screen, in bands of changing colours, about 100 times a second.
  test_support::DrawingLoop drawer(
      [&](unsigned long step) {
        for (int band = 0; band < 8; ++band) {
          const unsigned long colour = (step * 0x030507 + band * 0x1f2f3f) & 0xffffff;
          drawing.fillRectangle(canvas, 0, band * height / 8, width, height / 8 + 1, colour);
        }
        drawing.sync();
      },
      std::chrono::milliseconds(10));

  host.refreshDisplays();
  ASSERT_TRUE(waitUntil(x.b.loop, [&] { return !host.displays.get().empty(); }));
  x.b.viewerAsks();
  host.approvePendingRequest();
  ASSERT_TRUE(waitUntil(x.b.loop, [&] { return host.is_streaming.get(); }));
  x.b.openControl();
  const SessionStream& stream = host.session_displays().stream();
  ASSERT_TRUE(waitUntil(x.b.loop, [&] {
    x.b.carryControl();
    return stream.state().geometry_revision == 2 && !stream.isReconfiguring();
  }));
  ASSERT_FALSE(stream.state().captured_with_cursor);
  ASSERT_EQ(take_overs, 1) << "the restarted stream opened a connection of its own";

  const auto restarted = std::chrono::steady_clock::now();
  const auto fiveSecondsOn = [&] { return std::chrono::steady_clock::now() - restarted > std::chrono::seconds(5); };
  ASSERT_TRUE(waitUntil(x.b.loop, fiveSecondsOn));
  ASSERT_TRUE(host.is_streaming.get());
  const std::size_t pictures = x.b.hostMedia()->pushed_timestamps.size();
  EXPECT_TRUE(waitUntil(x.b.loop, [&] { return x.b.hostMedia()->pushed_timestamps.size() >= pictures + 5; }, 2))
      << "the picture stood still 5 s after the restart";
}

}  // namespace
}  // namespace kv::session
