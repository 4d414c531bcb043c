#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <optional>

#include "app/machine/local_input_blocker.h"
#include "app/machine/local_input_blocker_x11.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::InputObserver;
using test_support::ObservedEvent;
using test_support::OtherSeat;
using test_support::X11TestClient;
using test_support::XvfbServer;

int deviceIdNamed(Display* d, const char* name) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  int id = -1;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(info[i].name, name) == 0) id = info[i].deviceid;
  }
  XIFreeDeviceInfo(info);
  return id;
}

int deviceUse(Display* d, int id) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, id, &count);
  const int use = count == 1 ? info[0].use : -1;
  XIFreeDeviceInfo(info);
  return use;
}


// XTest through the core devices: the host's own injection.
void injectClick(X11TestClient& host, unsigned button) {
  XTestFakeMotionEvent(host.display(), -1, 60, 60, 0);
  XTestFakeButtonEvent(host.display(), button, True, 0);
  XTestFakeButtonEvent(host.display(), button, False, 0);
  host.sync();
}

bool sawButton(const std::vector<ObservedEvent>& events, unsigned button) {
  for (const auto& e : events) {
    if (e.type == ButtonPress && e.button == button) return true;
  }
  return false;
}

class LocalInputBlockerX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server = XvfbServer::start();
    observer = std::make_unique<InputObserver>(server->displayName());
    standin = std::make_unique<OtherSeat>(server->displayName(), "standin");
    host = std::make_unique<X11TestClient>(server->displayName());
    devices = LocalInputDevicesX11::open(server->displayName(), loop);
    ASSERT_TRUE(devices);
    blocker = std::make_unique<LocalInputBlocker>(loop, *devices);
    blocker->on_escape_hold_changed = [this](std::optional<Date> at) { (at ? downs : nils)++; };
    blocker->on_escape_held = [this] { ++held; };
  }
  void TearDown() override {
    blocker.reset();
    devices.reset();
    host.reset();
    standin.reset();
    observer.reset();
    server.reset();
  }

  // Whether a stand-in click reaches the desktop: the host's own click that follows it marks
  // the point by which it would have arrived.
  bool standInClickArrives(unsigned standin_button, unsigned host_button) {
    observer->clear();
    standin->moveTo(40, 40);
    standin->click(standin_button);
    injectClick(*host, host_button);
    EXPECT_TRUE(observer->waitFor([&](const auto& events) { return sawButton(events, host_button); }));
    return sawButton(observer->events(), standin_button);
  }

  platform::ManualRunLoop loop;
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<InputObserver> observer;
  std::unique_ptr<OtherSeat> standin;
  std::unique_ptr<X11TestClient> host;
  std::unique_ptr<LocalInputDevicesX11> devices;
  std::unique_ptr<LocalInputBlocker> blocker;
  int downs = 0, nils = 0, held = 0;
};

TEST_F(LocalInputBlockerX11Test, SwallowsLocalInputAndPassesInjected) {
  EXPECT_TRUE(standInClickArrives(3, 1));
  ASSERT_TRUE(blocker->start());
  EXPECT_TRUE(blocker->start());
  EXPECT_FALSE(standInClickArrives(3, 2));
  blocker->stop();
  EXPECT_TRUE(standInClickArrives(3, 1));
}

TEST_F(LocalInputBlockerX11Test, EscapeHeldTwoSecondsEndsOnce) {
  ASSERT_TRUE(blocker->start());
  standin->key(XK_Escape, true);
  ASSERT_TRUE(test_support::waitUntil(loop, [&] { return downs == 1; }));
  loop.advance(1.9);
  EXPECT_EQ(held, 0);
  loop.advance(0.1);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(nils, 1);
  standin->key(XK_Escape, false);
  loop.advance(5);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(downs, 1);
}

TEST_F(LocalInputBlockerX11Test, EscapeReleasedEarlyEndsNothing) {
  ASSERT_TRUE(blocker->start());
  standin->key(XK_Escape, true);
  ASSERT_TRUE(test_support::waitUntil(loop, [&] { return downs == 1; }));
  loop.advance(1.9);
  standin->key(XK_Escape, false);
  ASSERT_TRUE(test_support::waitUntil(loop, [&] { return nils == 1; }));
  loop.advance(5);
  EXPECT_EQ(held, 0);
}

TEST_F(LocalInputBlockerX11Test, FailedStartLeavesNothingTaken) {
  // Another client holds one of the devices already.
  Display* d = standin->client.display();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{0, static_cast<int>(sizeof bits), bits};
  const int keyboard = deviceIdNamed(d, "Xvfb keyboard");
  ASSERT_GT(keyboard, 0);
  X11TestClient other(server->displayName());
  ASSERT_EQ(XIGrabDevice(other.display(), keyboard, other.root(), CurrentTime, None, XIGrabModeAsync,
                         XIGrabModeAsync, False, &mask),
            GrabSuccess);
  other.sync();
  EXPECT_FALSE(blocker->start());
  EXPECT_FALSE(blocker->isBlocking());
  EXPECT_TRUE(standInClickArrives(3, 1));
}

TEST_F(LocalInputBlockerX11Test, FloatingDevicesAreReattachedAtStart) {
  Display* d = host->display();
  const int ids[] = {deviceIdNamed(d, "Xvfb mouse"), deviceIdNamed(d, "Xvfb keyboard")};
  for (int id : ids) {
    ASSERT_GT(id, 0);
    XIDetachSlaveInfo detach{XIDetachSlave, id};
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
  }
  host->sync();
  ASSERT_EQ(deviceUse(d, ids[0]), XIFloatingSlave);
  auto again = LocalInputDevicesX11::open(server->displayName(), loop);
  ASSERT_TRUE(again);
  EXPECT_EQ(deviceUse(d, ids[0]), XISlavePointer);
  EXPECT_EQ(deviceUse(d, ids[1]), XISlaveKeyboard);
}

}  // namespace
}  // namespace kv::machine
