// Announcing and browsing through a real avahi-daemon: the test runs inside avahi_sandbox.sh,
// in a network namespace with loopback only.

#include "transport/signalling/presence_avahi.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/run_loop_qt.h"
#include "testing/wait_until.h"
#include "transport/signalling/local_mac_browser.h"
#include "transport/signalling/local_presence_advertiser.h"

namespace kv::signalling {
namespace {

using test_support::spinUntil;

// Fixture with two separate PresenceAvahi clients on one Qt run loop, one announcing and one
// browsing.
class AvahiPresenceTest : public testing::Test {
 protected:
  // What one browser currently sees, by name.
  struct Seen {
    std::vector<BrowseResult> results;
    // The result of that name once its TXT record has been read.
    const BrowseResult* named(const std::string& name) const {
      // Entries whose TXT record is still unread are skipped, so this returns null until the name
      // has been resolved.
      for (const auto& r : results)
        if (r.name == name && r.txt) return &r;
      return nullptr;
    }
  };
  std::unique_ptr<PresenceBrowser> watch(Seen& seen) {
    auto browser = browsing_.browse(local_service_type);
    // `seen` is captured by reference, so it must outlive the returned browser; callers declare it
    // before the browser. Each callback replaces the whole list, so it always reflects the latest
    // results.
    browser->on_results = [&seen](const std::vector<BrowseResult>& results) { seen.results = results; };
    browser->start();
    return browser;
  }

  platform::RunLoopQt loop_;
  PresenceAvahi announcing_{loop_};  // two clients of the daemon, as two programs would be
  PresenceAvahi browsing_{loop_};
};

TEST_F(AvahiPresenceTest, TheBrowserFindsTheAdvertisedDevice) {
  const std::string long_name = "Kestrelvane test Mac with a name that is rather longer than sixty characters";
  LocalPresenceAdvertiser advertiser(announcing_, loop_);
  LocalMacBrowser browser(browsing_, loop_);
  browser.start();
  advertiser.start("0123456789abcdef", long_name);
  ASSERT_TRUE(spinUntil([&] { return browser.isNearby("0123456789abcdef") == std::optional<bool>(true); }));

  Seen seen;
  auto raw = watch(seen);
  // The test expects the advertised instance name to be cut to the first 60 characters of the long
  // name.
  const std::string announced = long_name.substr(0, 60);
  ASSERT_TRUE(spinUntil([&] { return seen.named(announced) != nullptr; }));
  // The TXT record holds only the "d" key, carrying the id passed to start.
  EXPECT_EQ(seen.named(announced)->txt, (std::map<std::string, std::string>{{"d", "0123456789abcdef"}}));

  // Withdrawing the announcement removes it from the browser's results.
  advertiser.stop();
  // After stop, the browser's nearby set must empty once the withdrawal is seen.
  ASSERT_TRUE(spinUntil([&] { return browser.nearby_ids->empty(); }));
}

TEST_F(AvahiPresenceTest, AConnectionToTheAnnouncedPortIsClosedAtOnce) {
  auto listener = announcing_.listen({"Port check", local_service_type, {{"d", "port-check"}}});
  ASSERT_TRUE(listener);
  listener->start();
  ASSERT_NE(listener->port(), 0);
  QTcpSocket socket;
  bool connected = false;
  QObject::connect(&socket, &QTcpSocket::connected, [&] { connected = true; });
  socket.connectToHost(QHostAddress::LocalHost, listener->port());
  // Success needs the connected signal to have fired and the socket to be back in
  // UnconnectedState, so the listener accepted and then closed the connection; no bytes may have
  // been sent first.
  ASSERT_TRUE(spinUntil([&] { return connected && socket.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(socket.bytesAvailable(), 0);
}

TEST_F(AvahiPresenceTest, ANameInUseGetsAnAlternative) {
  auto first = announcing_.listen({"Twin", local_service_type, {{"d", "twin-1"}}});
  // The second listener uses the other client, so the daemon sees two clients claiming the same
  // name.
  auto second = browsing_.listen({"Twin", local_service_type, {{"d", "twin-2"}}});
  ASSERT_TRUE(first && second);
  int failures = 0;
  first->on_failed = second->on_failed = [&] { ++failures; };
  first->start();
  Seen seen;
  auto browser = watch(seen);
  ASSERT_TRUE(spinUntil([&] { return seen.named("Twin") != nullptr; }));
  // The second starts only once the first is visible, so the first keeps "Twin" and the second
  // must take "Twin #2".
  second->start();
  ASSERT_TRUE(spinUntil([&] { return seen.named("Twin #2") != nullptr; }));
  EXPECT_EQ(seen.named("Twin")->txt->at("d"), "twin-1");
  EXPECT_EQ(seen.named("Twin #2")->txt->at("d"), "twin-2");
  // Being renamed is not reported through on_failed.
  EXPECT_EQ(failures, 0);
}

// Last: it takes the daemon away.
TEST_F(AvahiPresenceTest, ZzTheDaemonGoingAwayFailsTheAnnouncementOnce) {
  auto listener = announcing_.listen({"Short-lived", local_service_type, {{"d", "short-lived"}}});
  ASSERT_TRUE(listener);
  int failures = 0;
  listener->on_failed = [&] { ++failures; };
  listener->start();
  Seen seen;
  auto browser = watch(seen);
  ASSERT_TRUE(spinUntil([&] { return seen.named("Short-lived") != nullptr; }));
  // The daemon's PID comes from the environment; killing it must fail the running announcement.
  const char* pid = std::getenv("KV_AVAHI_DAEMON_PID");
  ASSERT_NE(pid, nullptr);
  ASSERT_EQ(::kill(std::atoi(pid), SIGTERM), 0);
  ASSERT_TRUE(spinUntil([&] { return failures == 1; }));
  // Letting already queued events run after the first failure means a second report would be
  // counted before the final check.
  test_support::spinBriefly();
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace kv::signalling
