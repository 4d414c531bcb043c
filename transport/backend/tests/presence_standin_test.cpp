// The presence connection against the stand-in: device lists, connect requests, invitations,
// close codes, refused upgrades and refreshes, pings and the network report.

#include "transport/backend/tests/standin_test.h"

namespace kv::backend {
namespace {

using core::Json;
using testing_support::StandInTest;

// Fixture for two devices on one account: the second device has its own defaults and secret store,
// so the two services share no saved state.
class Presence : public StandInTest {
 protected:
  // A second device of the same account: its own defaults and secret store.
  std::unique_ptr<AccountService> otherDevice(AccountDevice::Kind kind, const std::string& name) {
    return makeService(kind, name, &other_defaults, &other_secrets);
  }

  // Sends a text to this test's devices through the stand-in and waits for `done`.
  void serverSends(const std::string& text, const std::function<bool()>& done) {
    // At least one open connection must have received the text; the loop then runs until the
    // caller's condition holds.
    ASSERT_GE(standin.presenceSend(loop, tenant, text), 1);
    ASSERT_TRUE(pumpUntil(done));
  }

  // Counts the messages that `standin` recorded from `device` with exactly `text`. Each comparison
  // adds 0 or 1.
  int countMessages(const std::string& device, const std::string& text) {
    int count = 0;
    const Json state = standin.state(loop, tenant);
    for (const auto& m : state["presence"]["messages"])
      count += m["device"] == device && m["text"] == text;
    return count;
  }

  // Kept in the fixture so they outlive every service made by otherDevice.
  platform::FakeDefaults other_defaults;
  platform::FakeSecretStore other_secrets;
};

TEST_F(Presence, DeviceListIsSortedAndDeduplicated) {
  auto mac = makeService();
  signIn(*mac);
  int lists = 0;
  auto subscription = mac->devices.subscribe([&](const auto&) { ++lists; });
  // In the first row the ios device comes ahead of the macs, and the macs are ordered by name. A
  // repeated id keeps only the later entry. A devices message with no list empties the list.
  const struct {
    std::string text;
    std::vector<std::string> names;
  } rows[] = {
      {R"({"kind":"devices","devices":[{"id":"1","name":"B","kind":"mac"},{"id":"2","name":"Z","kind":"ios"},{"id":"3","name":"A","kind":"mac"}]})",
       {"Z", "A", "B"}},
      {R"({"kind":"devices","devices":[{"id":"1","name":"first","kind":"mac"},{"id":"1","name":"second","kind":"mac"}]})",
       {"second"}},
      {R"({"kind":"devices"})", {}},
  };
  for (const auto& row : rows) {
    // The count of published lists is taken before each send. The wait then ends only once this
    // message has produced a new list, even an empty one.
    const int before = lists;
    serverSends(row.text, [&] { return lists > before; });
    std::vector<std::string> names;
    for (const auto& d : mac->devices.get()) names.push_back(d.name);
    EXPECT_EQ(names, row.names);
  }
}

TEST_F(Presence, ConnectRequestInvitationAndUnavailableBetweenTwoDevices) {
  auto mac = makeService(AccountDevice::Kind::mac, "Studio Mac");
  signIn(*mac);
  auto phone = otherDevice(AccountDevice::Kind::ios, "Pocket");
  signIn(*phone);
  // Each side sees exactly one other device only after both have signed in and joined presence.
  ASSERT_TRUE(pumpUntil([&] { return mac->other_devices().size() == 1 && phone->other_devices().size() == 1; }));
  EXPECT_EQ(mac->other_devices()[0].kind, AccountDevice::Kind::ios);
  EXPECT_EQ(mac->other_devices()[0].name, "Pocket");

  std::optional<AccountDevice> asked_by;
  mac->on_connect_request = [&](const AccountDevice& from) { asked_by = from; };
  // The phone's only other device is the mac, so the request must reach the mac's
  // on_connect_request carrying the phone's id and kind.
  phone->requestConnection(phone->other_devices()[0]);
  ASSERT_TRUE(pumpUntil([&] { return asked_by.has_value(); }));
  EXPECT_EQ(asked_by->id, phone->device().id);
  EXPECT_EQ(asked_by->kind, AccountDevice::Kind::ios);

  std::optional<std::pair<std::string, std::string>> invitation;
  phone->on_invitation = [&](const AccountDevice& from, const std::string& url) { invitation.emplace(from.id, url); };
  const std::string url = "kestrelvane://pair?host=127.0.0.1&port=4000&token=abc";
  mac->sendInvitation(url, *asked_by);
  ASSERT_TRUE(pumpUntil([&] { return invitation.has_value(); }));
  EXPECT_EQ(invitation->first, mac->device().id);
  EXPECT_EQ(invitation->second, url);

  // A request to an id that presence does not know ends in an error text, not in a callback.
  mac->requestConnection(AccountDevice{"no-such-device", "Gone", AccountDevice::Kind::ios, std::nullopt});
  ASSERT_TRUE(pumpUntil([&] { return mac->error_text.get().has_value(); }));
  EXPECT_EQ(mac->error_text.get(), "That device is no longer online.");
}

TEST_F(Presence, CloseWith1000ReconnectsAfterThreeSeconds) {
  auto mac = makeService();
  signIn(*mac);
  // A 1000 close takes the device offline and clears the device list, but it keeps the user signed
  // in.
  ASSERT_EQ(standin.presenceClose(loop, tenant, 1000), 1);
  ASSERT_TRUE(pumpUntil([&] { return !mac->is_online.get(); }));
  EXPECT_TRUE(mac->devices->empty());
  EXPECT_TRUE(mac->user.get());

  // At 2.9 seconds no connection is open yet. The further 0.1 seconds reaches three seconds, and
  // exactly one new connection opens.
  loop.advance(2.9);
  pumpBriefly();
  EXPECT_TRUE(connections().empty());
  loop.advance(0.1);
  ASSERT_TRUE(pumpUntil([&] { return mac->is_online.get(); }));
  EXPECT_EQ(connections().size(), 1u);
  EXPECT_FALSE(mac->error_text.get());
}

TEST_F(Presence, CloseWith4001MeansTheAccountWasDeleted) {
  auto mac = makeService();
  signIn(*mac);
  ASSERT_EQ(standin.presenceClose(loop, tenant, 4001), 1);
  ASSERT_TRUE(pumpUntil([&] { return !mac->user.get(); }));
  EXPECT_EQ(mac->error_text.get(), "This account was deleted.");
  // A 4001 close signs out and removes every saved secret, unlike a 1000 close.
  EXPECT_EQ(secrets.itemCount(true), 0u);
  EXPECT_FALSE(mac->is_online.get());
  // Even ten seconds later no reconnect is tried, since nobody is signed in any more.
  loop.advance(10);
  pumpBriefly();
  EXPECT_TRUE(connections().empty());
}

TEST_F(Presence, AccountDeletedOnTheServiceClosesWith4001) {
  auto mac = makeService();
  signIn(*mac);
  std::string id_token;
  mac->validIDToken([&](Outcome<std::string> outcome) { id_token = outcome.value(); });
  ASSERT_TRUE(pumpUntil([&] { return !id_token.empty(); }));
  bool deleted = false;
  // Deleting the account through the service leads to the same sign-out and message as the 4001
  // close above.
  mac->deleteServiceAccount(id_token, std::nullopt, [&](Outcome<Done> outcome) { deleted = outcome.ok(); });
  ASSERT_TRUE(pumpUntil([&] { return deleted && !mac->user.get(); }));
  EXPECT_EQ(mac->error_text.get(), "This account was deleted.");
}

TEST_F(Presence, UpgradeRefusedWith410SignsOut) {
  auto mac = makeService();
  signIn(*mac);
  // A 410 answer to the presence upgrade is treated as a deleted account.
  standin.script(loop, tenant, Json{{"path", "v1/account"}, {"status", 410}, {"json", {{"error", "gone"}}}});
  mac->startPresence();
  ASSERT_TRUE(pumpUntil([&] { return !mac->user.get(); }));
  EXPECT_EQ(mac->error_text.get(), "This account was deleted.");
}

TEST_F(Presence, OtherRefusedUpgradeRetries) {
  auto mac = makeService();
  signIn(*mac);
  standin.script(loop, tenant, Json{{"path", "v1/account"}, {"status", 503}, {"raw", "busy"}});
  mac->startPresence();
  // The wait ends at the second v1/account request, the refused one. After it the device stays
  // offline but signed in until the three-second retry brings it online.
  ASSERT_TRUE(pumpUntil([&] { return standin.requests(loop, tenant, "v1/account").size() == 2; }));
  pumpBriefly();
  EXPECT_FALSE(mac->is_online.get());
  EXPECT_TRUE(mac->user.get());
  loop.advance(3);
  ASSERT_TRUE(pumpUntil([&] { return mac->is_online.get(); }));
}

TEST_F(Presence, RefusedTokenRefreshSignsOut) {
  {
    auto mac = makeService();
    signIn(*mac);
  }
  // The relaunched service starts signed in from its saved session. The refused refresh then signs
  // it out, shows the expiry text and removes its secrets.
  standin.revokeRefreshTokens(loop, tenant);
  auto relaunched = makeService();
  ASSERT_TRUE(relaunched->user.get());
  ASSERT_TRUE(pumpUntil([&] { return !relaunched->user.get(); }));
  EXPECT_EQ(relaunched->error_text.get(), "Your sign-in expired. Sign in again.");
  EXPECT_EQ(secrets.itemCount(true), 0u);
}

TEST_F(Presence, UnreachableRefreshRetriesInsteadOfSigningOut) {
  {
    auto mac = makeService();
    signIn(*mac);
  }
  // A 503 on refresh is not a refusal: the user is kept, and three seconds later a retry succeeds
  // and presence comes online.
  standin.script(loop, tenant, Json{{"path", "v1/token"}, {"status", 503}, {"raw", ""}});
  auto relaunched = makeService();
  ASSERT_TRUE(pumpUntil([&] { return standin.requests(loop, tenant, "v1/token").size() == 1; }));
  pumpBriefly();
  EXPECT_TRUE(relaunched->user.get());
  loop.advance(3);
  ASSERT_TRUE(pumpUntil([&] { return relaunched->is_online.get(); }));
}

TEST_F(Presence, PingEveryTwentyFiveSeconds) {
  auto mac = makeService();
  signIn(*mac);
  const std::string id = mac->device().id;
  // At 24.9 seconds no ping has gone out; at 25 seconds exactly one has.
  loop.advance(24.9);
  pumpBriefly();
  EXPECT_EQ(countMessages(id, "ping"), 0);
  loop.advance(0.1);
  ASSERT_TRUE(pumpUntil([&] { return countMessages(id, "ping") == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return mac->last_pong_at().has_value(); }));
  // The pong is stamped with the loop's current time, which moves only when the test calls
  // advance.
  EXPECT_EQ(*mac->last_pong_at(), loop.now());
  loop.advance(25);
  ASSERT_TRUE(pumpUntil([&] { return countMessages(id, "ping") == 2; }));
}

TEST_F(Presence, SilentServiceRestartsTheConnectionAfterALivenessCheck) {
  auto mac = makeService();
  signIn(*mac);
  // With pongs muted, the liveness check's ping goes unanswered. Four seconds later the service
  // closes with 1001 and asks v1/account again.
  standin.settings(loop, tenant, Json{{"mute_pong", true}});
  mac->verifyPresence();
  ASSERT_TRUE(pumpUntil([&] { return countMessages(mac->device().id, "ping") == 1; }));
  loop.advance(4);
  ASSERT_TRUE(pumpUntil([&] { return standin.requests(loop, tenant, "v1/account").size() == 2; }));
  ASSERT_TRUE(pumpUntil([&] {
    const Json closed = standin.state(loop, tenant)["presence"]["closed"];
    return !closed.empty() && closed[0]["code"] == 1001;
  }));
}

TEST_F(Presence, AnsweredLivenessCheckKeepsTheConnection) {
  auto mac = makeService();
  signIn(*mac);
  mac->verifyPresence();
  // Once the pong has arrived, no restart follows, so only the sign-in's v1/account request
  // remains.
  ASSERT_TRUE(pumpUntil([&] { return mac->last_pong_at().has_value(); }));
  loop.advance(4);
  pumpBriefly();
  EXPECT_EQ(standin.requests(loop, tenant, "v1/account").size(), 1u);
}

TEST_F(Presence, SignOutClosesWith1001) {
  auto mac = makeService();
  signIn(*mac);
  mac->signOut();
  // is_online drops as soon as signOut returns; the 1001 close reaches the server afterwards.
  EXPECT_FALSE(mac->is_online.get());
  ASSERT_TRUE(pumpUntil([&] {
    const Json closed = standin.state(loop, tenant)["presence"]["closed"];
    return !closed.empty() && closed[0]["code"] == 1001;
  }));
}

TEST_F(Presence, NetworkReportIsMeasuredAfterConnectAndShared) {
  int checks = 0;
  // Stands in for the network check: it expects a two-second timeout and answers later through the
  // loop, as a real measurement would.
  network_check = [&](double timeout, std::function<void(signalling::NetworkReport)> done) {
    EXPECT_EQ(timeout, 2);
    ++checks;
    loop.post([done] { done(signalling::NetworkReport{"wired", true, false, "stable", "Mac"}); });
  };
  auto mac = makeService();
  signIn(*mac);
  ASSERT_TRUE(pumpUntil([&] {
    const Json open = connections();
    return open.size() == 1 && !open[0]["network"].is_null();
  }));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(connections()[0]["network"]["interface"], "wired");
  // The first report is measured once after connecting. shareNetwork then updates both the
  // connection's report and this device's own entry in the device list.
  ASSERT_TRUE(mac->shared_network());

  mac->shareNetwork(signalling::NetworkReport{"wifi", true, true, "varies", "Mac"});
  ASSERT_TRUE(pumpUntil([&] { return connections()[0]["network"]["interface"] == "wifi"; }));
  ASSERT_TRUE(pumpUntil([&] {
    return !mac->devices->empty() && mac->devices.get()[0].network && mac->devices.get()[0].network->interface == "wifi";
  }));
}

TEST_F(Presence, StartingTwiceQuicklyLeavesOneConnection) {
  auto mac = makeService();
  signIn(*mac);
  // Two starts in quick succession must end with one open connection and two v1/account requests
  // in all.
  mac->startPresence();
  mac->startPresence();
  ASSERT_TRUE(pumpUntil([&] { return mac->is_online.get(); }));
  ASSERT_TRUE(pumpUntil([&] { return connections().size() == 1; }));
  pumpBriefly();
  EXPECT_EQ(standin.requests(loop, tenant, "v1/account").size(), 2u);
}

}  // namespace
}  // namespace kv::backend
