// The presence socket on its own, on the manual loop with a fake socket factory: what it tells
// its owner through the hooks as the socket opens, hears from the service and fails.

#include "transport/backend/account_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_run_loop.h"
#include "transport/backend/fake_web_socket.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend::presence_tests {
namespace {

// Builds one AccountPresence on the manual loop. Its hooks record each report as a string in
// calls, in arrival order, so a test can compare the whole sequence at once.
struct Bench {
  Bench() {
    AccountPresence::Hooks hooks;
    // The token hook answers at once: an authentication failure while token_expired is set,
    // otherwise "token-1", which the socket header check relies on.
    hooks.id_token = [this](Completion<std::string> done) {
      if (token_expired) {
        done(Outcome<std::string>::failure(signalling::TransportError::authentication()));
      } else {
        done(Outcome<std::string>::success("token-1"));
      }
    };
    hooks.is_signed_in = [this] { return signed_in; };
    hooks.end_session = [this](const std::string& text) { calls.push_back("end: " + text); };
    hooks.show_error = [this](const std::string& text) { calls.push_back("error: " + text); };
    hooks.devices = [this](std::vector<AccountDevice> listed) { calls.push_back("devices " + std::to_string(listed.size())); };
    hooks.online = [this](bool online) { calls.push_back(online ? "online" : "offline"); };
    hooks.connect_request = [this](const AccountDevice& from) { calls.push_back("connect from " + from.name); };
    hooks.invitation = [this](const AccountDevice&, const std::string& url) { calls.push_back("invitation " + url); };
    // The empty braces leave that context member at its default; device D1 is the identity the
    // socket URL carries.
    presence = std::make_unique<AccountPresence>(
        AccountPresence::Context{loop, sockets, config, {}, device}, std::move(hooks));
  }

  // Starts presence and runs the loop so the socket opens. The caller must expect a socket to have
  // opened, since back() on an empty list is undefined.
  FakeWebSocket& open() {
    presence->start();
    loop.runPending();
    return *sockets.opened.back();
  }

  platform::ManualRunLoop loop;
  FakeWebSocketFactory sockets;
  ServiceConfig config;
  AccountDevice device{"D1", "Studio", AccountDevice::Kind::mac, std::nullopt};
  bool signed_in = true;
  bool token_expired = false;
  std::vector<std::string> calls;
  std::unique_ptr<AccountPresence> presence;
};

TEST(AccountPresenceTest, OpensWithTheTokenGoesOnlineAndPassesTheServicesPackets) {
  Bench b;
  auto& socket = b.open();
  // The token from the hook goes out as a bearer header, and the device id goes in the query.
  EXPECT_EQ(socket.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer token-1"}}));
  EXPECT_NE(socket.url.find("device=D1"), std::string::npos);
  socket.receive(R"({"kind":"devices","devices":[{"id":"D2","name":"Phone","kind":"ios"}]})");
  socket.receive(R"({"kind":"connect","from":{"id":"D2","name":"Phone","kind":"ios"}})");
  // An unavailable packet aimed at a device reaches the owner as error text.
  socket.receive(R"({"kind":"unavailable","to":"D2"})");
  EXPECT_EQ(b.calls, (std::vector<std::string>{"online", "devices 1", "connect from Phone",
                                               "error: That device is no longer online."}));
}

TEST(AccountPresenceTest, AFailureGoesOfflineAndReopensThreeSecondsLater) {
  Bench b;
  auto& socket = b.open();
  // The pong and the clear leave only what the failure itself reports.
  socket.receive("pong");
  b.calls.clear();
  socket.fail(WebSocketFailure{});
  // A failure reports offline first and then an empty device list.
  EXPECT_EQ(b.calls, (std::vector<std::string>{"offline", "devices 0"}));
  // Just before the delay no second socket exists. At the delay the reopen is posted, and
  // runPending opens it.
  b.loop.advance(AccountPresence::kReconnectDelaySeconds - 0.1);
  EXPECT_EQ(b.sockets.opened.size(), 1u);
  b.loop.advance(0.1);
  b.loop.runPending();
  EXPECT_EQ(b.sockets.opened.size(), 2u);
}

TEST(AccountPresenceTest, TheSessionEndsWhenTheAccountIsGoneOrTheSignInExpired) {
  Bench b;
  auto& socket = b.open();
  WebSocketFailure deleted;
  // Close code 4001 ends the session with the deleted-account text instead of reconnecting.
  deleted.close_code = 4001;
  socket.fail(deleted);
  EXPECT_EQ(b.calls.back(), "end: This account was deleted.");

  b.token_expired = true;
  // With the token failing as authentication, start ends the session with the expired text and
  // opens no second socket.
  b.presence->start();
  b.loop.runPending();
  EXPECT_EQ(b.calls.back(), "end: Your sign-in expired. Sign in again.");
  EXPECT_EQ(b.sockets.opened.size(), 1u);
}

TEST(AccountPresenceTest, NothingOpensWhileSignedOutOrAfterItIsGone) {
  Bench b;
  b.signed_in = false;
  // While is_signed_in answers false, start opens nothing.
  b.presence->start();
  b.loop.runPending();
  EXPECT_TRUE(b.sockets.opened.empty());
  b.signed_in = true;
  b.presence->start();
  // Destroying presence before its pending start runs leaves nothing behind that opens a socket,
  // even sixty seconds on.
  b.presence.reset();
  b.loop.advance(60);
  EXPECT_TRUE(b.sockets.opened.empty());
}

}  // namespace
}  // namespace kv::backend::presence_tests
