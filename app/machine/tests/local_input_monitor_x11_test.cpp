#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <vector>

#include "app/machine/event_poster_x11.h"
#include "app/machine/local_input_blocker.h"
#include "app/machine/local_input_blocker_x11.h"
#include "app/machine/local_input_monitor_x11.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using Kind = LocalInputEvent::Kind;
using test_support::OtherSeat;
using test_support::X11TestClient;
using test_support::kDisplayWithoutServer;
using test_support::XvfbServer;


InjectedEvent mouse(MouseEventType type, int button) {
  InjectedEvent event;
  event.kind = InjectedEvent::Kind::mouse;
  event.mouse_type = type;
  event.mouse_button = button;
  event.location = {50, 50};
  return event;
}

InjectedEvent key(std::uint16_t code, bool down) {
  InjectedEvent event;
  event.kind = InjectedEvent::Kind::key;
  event.key_code = code;
  event.key_down = down;
  return event;
}

class LocalInputMonitorX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server = XvfbServer::start();
    other = std::make_unique<OtherSeat>(server->displayName(), "elsewhere");
    poster = EventPosterX11::open(loop, server->displayName());
    ASSERT_TRUE(poster);
    monitor = std::make_unique<LocalInputMonitorX11>(loop, server->displayName());
    monitor->start([this](const LocalInputEvent& event) { seen.push_back(event); });
    ASSERT_TRUE(monitor->isWatching());
  }
  void TearDown() override {
    monitor.reset();
    poster.reset();
    other.reset();
    server.reset();
  }
  bool waitForCount(std::size_t count) {
    return test_support::waitUntil(loop, [&] { return seen.size() >= count; });
  }

  platform::ManualRunLoop loop;
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<OtherSeat> other;
  std::unique_ptr<EventPosterX11> poster;
  std::unique_ptr<LocalInputMonitorX11> monitor;
  std::vector<LocalInputEvent> seen;
};

TEST_F(LocalInputMonitorX11Test, OurInjectedPressesAreMarkedInjected) {
  poster->post(mouse(MouseEventType::left_down, 0));
  poster->post(mouse(MouseEventType::left_up, 0));
  poster->post(mouse(MouseEventType::right_down, 1));
  poster->post(mouse(MouseEventType::right_up, 1));
  poster->post(key(0, true));  // the A key
  poster->post(key(0, false));
  ASSERT_TRUE(waitForCount(3));
  EXPECT_EQ(seen, (std::vector<LocalInputEvent>{{Kind::left_mouse_down, true},
                                                {Kind::right_mouse_down, true},
                                                {Kind::key_down, true}}));
}

TEST_F(LocalInputMonitorX11Test, PressesFromElsewhereAreLocal) {
  other->click(1);
  other->click(3);
  other->click(2);  // the middle button is not watched
  other->tap(XK_a);
  ASSERT_TRUE(waitForCount(3));
  EXPECT_EQ(seen, (std::vector<LocalInputEvent>{{Kind::left_mouse_down, false},
                                                {Kind::right_mouse_down, false},
                                                {Kind::key_down, false}}));
}

TEST_F(LocalInputMonitorX11Test, StopEndsDelivery) {
  other->click(1);
  // Posted but not yet run when stop() comes: dropped.
  const double deadline = test_support::monotonicSeconds() + 10;
  while (loop.pendingPostCount() == 0 && test_support::monotonicSeconds() < deadline) {
    timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_GT(loop.pendingPostCount(), 0u);
  monitor->stop();
  EXPECT_FALSE(monitor->isWatching());
  other->click(1);
  poster->post(mouse(MouseEventType::left_down, 0));
  poster->post(mouse(MouseEventType::left_up, 0));
  loop.runPending();
  EXPECT_TRUE(seen.empty());
  monitor->stop();  // harmless twice
}

TEST_F(LocalInputMonitorX11Test, RestartDeliversToTheNewHandler) {
  std::vector<LocalInputEvent> second;
  monitor->start([&](const LocalInputEvent& event) { second.push_back(event); });
  other->click(3);
  ASSERT_TRUE(test_support::waitUntil(loop, [&] { return !second.empty(); }));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(second.front(), (LocalInputEvent{Kind::right_mouse_down, false}));
}

// Input the local input blocker swallows never reaches the desktop, so it is not reported
// either; our injected input still is.
TEST_F(LocalInputMonitorX11Test, PressesSwallowedByTheBlockerAreNotReported) {
  auto devices = LocalInputDevicesX11::open(server->displayName(), loop);
  ASSERT_TRUE(devices);
  LocalInputBlocker blocker(loop, *devices);
  ASSERT_TRUE(blocker.start());
  other->click(1);
  other->tap(XK_a);
  poster->post(mouse(MouseEventType::right_down, 1));  // arrives after the presses above
  poster->post(mouse(MouseEventType::right_up, 1));
  ASSERT_TRUE(waitForCount(1));
  EXPECT_EQ(seen, (std::vector<LocalInputEvent>{{Kind::right_mouse_down, true}}));
  blocker.stop();
}

TEST(LocalInputMonitorX11Unreachable, StartWithoutServerWatchesNothing) {
  platform::ManualRunLoop loop;
  LocalInputMonitorX11 monitor(loop, kDisplayWithoutServer);
  monitor.start([](const LocalInputEvent&) {});
  EXPECT_FALSE(monitor.isWatching());
  monitor.stop();
}

}  // namespace
}  // namespace kv::machine
