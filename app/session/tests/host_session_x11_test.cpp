// The host session on the real X11 services of a private Xvfb: permissions, display list,
// capture into the peer, input through the lease and the keep-awake hold. Network and media
// stay in memory.

#include <gtest/gtest.h>

#include "app/machine/capture_source_x11.h"
#include "app/machine/cursor_source_x11.h"
#include "app/machine/desktop_commands_x11.h"
#include "app/machine/display_sleep_blocker_x11.h"
#include "app/machine/display_system_x11.h"
#include "app/machine/event_poster_x11.h"
#include "app/machine/local_input_monitor_x11.h"
#include "app/machine/permission_probe_x11.h"
#include "app/session/tests/host_session_fixture.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::session {
namespace {

using test_support::waitUntil;

TEST(HostSessionX11Test, AnApprovedViewerGetsTheScreenAndItsInputIsPosted) {
  auto server = test_support::XvfbServer::start();
  ASSERT_NE(server, nullptr);
  const std::string name = server->displayName();

  HostSessionFixture b;
  auto display_system = machine::DisplaySystemX11::open(name);
  ASSERT_NE(display_system, nullptr);
  machine::PermissionProbeX11 probe(name);
  machine::DisplaySleepBlockerX11 blocker(name);
  machine::LocalInputMonitorX11 monitor(b.loop, name);
  // The session goes before the services it was given, however the test ends.
  struct SessionFirst {
    HostSessionFixture& bench;
    ~SessionFirst() { bench.session.reset(); }
  } session_first{b};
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
  HostSession& host = *b.session;
  EXPECT_TRUE(host.permissions().capture_allowed.get());
  EXPECT_TRUE(host.permissions().input_allowed.get());

  host.refreshDisplays();
  ASSERT_TRUE(waitUntil(b.loop, [&] { return !host.displays.get().empty(); }));
  EXPECT_EQ(host.selected_display.get(), host.displays.get().front().display_id);

  b.viewerAsks();
  host.approvePendingRequest();
  ASSERT_TRUE(waitUntil(b.loop, [&] { return host.is_streaming.get(); }));
  ASSERT_TRUE(host.session_displays().stream().state().geometry);
  EXPECT_EQ(host.session_displays().stream().state().geometry->display_id, host.selected_display.get());
  ASSERT_TRUE(waitUntil(b.loop, [&] { return !b.hostMedia()->pushed_timestamps.empty(); }));

  host.peer().on_input(b.input(core::InputKind::lease, 1));
  ASSERT_TRUE(host.control().state().authority);
  host.peer().on_input(b.input(core::InputKind::pointer, 2));
  b.pump();
  EXPECT_TRUE(host.authorized_epoch());

  b.loop.advance(0.25);
  EXPECT_TRUE(host.keep_awake().is_held());
  host.stop("Sharing stopped", false);
  b.loop.advance(0.25);
  EXPECT_FALSE(host.keep_awake().is_held());
}

}  // namespace
}  // namespace kv::session
