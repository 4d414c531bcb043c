/*
 * Tests the X11 display sleep blocker against a private Xvfb server. Each case sets a one-second
 * screen-saver idle time, so a saver that stays off well past that shows that a held assertion is
 * suppressing it. Assertions are taken with create, which returns an id or nothing, and given back
 * with release; heldCount reports how many are still held. The cases cover two ids in parallel, a
 * repeated or unknown release, release by destruction, calls made while the server is stopped, and
 * refusal when the server lacks the screen-saver extension.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

#include "app/machine/display_sleep_blocker_x11.h"
#include "app/machine/x11_connection.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

// Asks the server, over the test's own connection, for the saver state of the root window, such as
// ScreenSaverOff or ScreenSaverOn.
int saverState(X11TestClient& client) {
  const XOwned<XScreenSaverInfo> info(XScreenSaverAllocInfo());
  XScreenSaverQueryInfo(client.display(), client.root(), info.get());
  return info->state;
}

// Splits the seconds into a whole and a fractional part for nanosleep: 2.5 becomes 2 s and
// 500000000 ns.
void pause(double seconds) {
  timespec time{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  nanosleep(&time, nullptr);
}

// Waits until the screen saver is in `state`; false after ten seconds.
bool waitForSaver(X11TestClient& client, int state) {
  // Polls every 50 ms against a monotonic clock, so changes to the wall clock cannot stretch or
  // cut the wait.
  const double deadline = test_support::monotonicSeconds() + 10;
  while (test_support::monotonicSeconds() < deadline) {
    if (saverState(client) == state) return true;
    pause(0.05);
  }
  return false;
}

class DisplaySleepBlockerX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server = XvfbServer::start();
    client = std::make_unique<X11TestClient>(server->displayName());
    // A one-second idle time, so an unsuspended saver comes on quickly.
    XSetScreenSaver(client->display(), 1, 0, DontPreferBlanking, AllowExposures);
    // Restarts the idle count so the one second runs from the end of setup; sync makes the server
    // apply both requests before a case begins.
    XResetScreenSaver(client->display());
    client->sync();
  }
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<X11TestClient> client;
};

// Each assertion must get its own id, and the saver may come on only after both ids are released.
TEST_F(DisplaySleepBlockerX11Test, HeldAssertionKeepsTheSaverOffUntilTheLastRelease) {
  DisplaySleepBlockerX11 blocker(server->displayName());
  const auto first = blocker.create("A viewer is using this machine");
  const auto second = blocker.create("again");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  pause(2.5);  // well past the idle time
  EXPECT_EQ(saverState(*client), ScreenSaverOff);
  blocker.release(*first);
  // A second release of the same id must not use up the assertion still held by second.
  blocker.release(*first);  // twice: ignored
  pause(2.5);
  EXPECT_EQ(saverState(*client), ScreenSaverOff);
  blocker.release(*second);
  // Once the last id is gone, the count is zero and the saver returns within the wait.
  EXPECT_EQ(blocker.heldCount(), 0u);
  EXPECT_TRUE(waitForSaver(*client, ScreenSaverOn));
}

// The blocker goes out of scope with an assertion still held, and no release is called; the saver
// must still come back on.
TEST_F(DisplaySleepBlockerX11Test, DestructionGivesTheDisplayBack) {
  {
    DisplaySleepBlockerX11 blocker(server->displayName());
    ASSERT_TRUE(blocker.create("held"));
  }
  EXPECT_TRUE(waitForSaver(*client, ScreenSaverOn));
}

// Taken when a viewer is approved and given back when the session stops, on the interface
// thread: neither waits for the server (here one held still).
TEST_F(DisplaySleepBlockerX11Test, TakingAndGivingBackDoNotWaitForTheServer) {
  DisplaySleepBlockerX11 blocker(server->displayName());
  std::optional<std::uint32_t> id;
  EXPECT_TRUE(test_support::returnsWhileServerStopped(*server, [&] { id = blocker.create("held"); }));
  ASSERT_TRUE(id);
  pause(2.5);
  EXPECT_EQ(saverState(*client), ScreenSaverOff);
  EXPECT_TRUE(test_support::returnsWhileServerStopped(*server, [&] { blocker.release(*id); }));
  EXPECT_TRUE(waitForSaver(*client, ScreenSaverOn));
}

TEST_F(DisplaySleepBlockerX11Test, UnknownIdIsIgnored) {
  DisplaySleepBlockerX11 blocker(server->displayName());
  const auto id = blocker.create("held");
  ASSERT_TRUE(id);
  // An id 100 past the only one issued matches nothing, so the held count stays at one.
  blocker.release(*id + 100);
  EXPECT_EQ(blocker.heldCount(), 1u);
}

TEST(DisplaySleepBlockerX11Refusal, ServerWithoutScreenSaverExtensionRefuses) {
  XvfbServer::Options options;
  // Xvfb runs with MIT-SCREEN-SAVER disabled, so create has no way to suspend the saver and
  // returns empty.
  options.extra_arguments = {"-extension", "MIT-SCREEN-SAVER"};
  auto server = XvfbServer::start(options);
  DisplaySleepBlockerX11 blocker(server->displayName());
  EXPECT_FALSE(blocker.create("held"));
  EXPECT_EQ(blocker.heldCount(), 0u);
}

}  // namespace
}  // namespace kv::machine
