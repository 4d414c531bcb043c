// The account service against fake network clients: start-up, sign-in adoption, sign-out,
// presence message handling and the token refresh, with time moved by hand.

#include <gtest/gtest.h>

#include <future>

#include "platform/worker_queue.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "transport/backend/account_service.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"
#include "transport/backend/quenda_session.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using core::Json;
using platform::FakeDefaults;
using platform::FakeSecretStore;
using platform::ManualRunLoop;
using signalling::TransportError;

class AccountServiceTest : public ::testing::Test {
 protected:
  // Each call builds a fresh service on the fixture's fakes, so defaults and secrets written by
  // one service are seen by the next. With secret_work null, a stored session is read during
  // construction. With a queue, the read runs there and its result comes back through the loop.
  std::unique_ptr<AccountService> make(AccountDevice::Kind kind = AccountDevice::Kind::mac, std::string name = "Desk",
                                       platform::Executor* secret_work = nullptr) {
    ServiceConfig config;
    config.service_url = "wss://service.test";
    config.identity_toolkit_url = "https://identity.test/";
    config.secure_token_url = "https://token.test/";
    AccountService::Context context{loop, defaults, secrets, http, sockets, config, {}};
    context.secret_work = secret_work;
    return std::make_unique<AccountService>(kind, name, std::move(context));
  }

  // Holds the queue, as a keyring asking for its password holds every call behind it.
  void holdQueue(platform::SerialQueue& queue) {
    // The blocking task waits on a shared copy of the future so that the lambda stays copyable;
    // every task posted after it waits behind it on the serial queue.
    queue.post([opened = keyring_opened.get_future().share()] { opened.wait(); });
  }
  // Lets the held queue go, waits for everything queued so far and runs what came back.
  void releaseQueue(platform::SerialQueue& queue) {
    // A promise's value can be set only once, so a test that holds the queue again must first
    // replace keyring_opened.
    keyring_opened.set_value();
    std::promise<void> done;
    // The queue runs tasks in order, so once this marker runs, every earlier task has finished.
    // runPending then delivers what those tasks posted back to the loop.
    queue.post([&done] { done.set_value(); });
    done.get_future().wait();
    loop.runPending();
  }
  std::promise<void> keyring_opened;

  void storeSession(const std::string& uid, const std::string& refresh_token) {
    // The session carries a user with only a uid. Its text is plain ASCII, so encoded() is
    // expected to give bytes for the dereference.
    secrets.setItem(AccountSessionStore::sessionQuery(), *QuendaSession{AccountUser{uid}, refresh_token}.encoded());
  }

  static Json signInAnswer(const std::string& uid = "u1") {
    // The tests below derive the 3480-second lifetime from this answer.
    return Json{{"localId", uid}, {"idToken", "id-1"}, {"refreshToken", "refresh-1"}, {"expiresIn", "3600"}};
  }

  // Signs in with a fresh token and lets presence open its socket.
  FakeWebSocket& signInOnline(AccountService& service) {
    service.adoptSignIn(signInAnswer(), std::nullopt);
    loop.runPending();
    auto& socket = *sockets.opened.back();
    // An empty device list is the first packet received and brings the service online, which
    // verifyPresence and the routing tests rely on.
    socket.receive(R"({"kind":"devices","devices":[]})");
    return socket;
  }

  ManualRunLoop loop;
  FakeDefaults defaults;
  FakeSecretStore secrets;
  FakeHttpClient http;
  FakeWebSocketFactory sockets;
};

TEST_F(AccountServiceTest, FirstStartStoresAnUpperCaseDeviceIdThatLaterStartsReuse) {
  std::string first;
  {
    // The inner scope destroys this service before the second start reads the stored id back from
    // defaults.
    auto service = make();
    first = service->device().id;
    EXPECT_EQ(first.size(), 36u);
    // A 36-character id that parses and prints back to the same text, so it is already in the form
    // Uuid writes.
    EXPECT_EQ(platform::Uuid::parse(first)->text(), first);
    EXPECT_EQ(defaults.string(AccountService::kDeviceIDKey), first);
  }
  EXPECT_EQ(make()->device().id, first);
}

TEST_F(AccountServiceTest, DeviceNameIsCutTo64CharactersAndCarriesNoReport) {
  auto service = make(AccountDevice::Kind::mac, std::string(70, 'M'));
  // Seventy characters are cut to the first 64.
  EXPECT_EQ(service->device().name, std::string(64, 'M'));
  EXPECT_EQ(service->device().kind, AccountDevice::Kind::mac);
  EXPECT_FALSE(service->device().network);
}

TEST_F(AccountServiceTest, StoredSessionWithoutRefreshTokenStartsSignedOutAndKeepsTheItem) {
  // The stored item has a user but no refresh token.
  secrets.setItem(AccountSessionStore::sessionQuery(), bytesOf(R"({"user":{"uid":"u1"}})"));
  auto service = make();
  loop.runPending();
  EXPECT_FALSE(service->user.get());
  EXPECT_TRUE(sockets.opened.empty());
  EXPECT_TRUE(http.sent().empty());
  // The item stays in the store even though the service starts signed out.
  EXPECT_TRUE(secrets.item(AccountSessionStore::sessionQuery()));
}

TEST_F(AccountServiceTest, OffTheMainThreadTheStoredSessionIsRestoredOnceItsReadComesBack) {
  storeSession("u7", "refresh-7");
  platform::SerialQueue queue("test.secrets");
  holdQueue(queue);
  auto service = make(AccountDevice::Kind::mac, "Desk", &queue);  // returns while the keyring asks
  // While the queue is held the read has not run, so there is no user yet.
  EXPECT_FALSE(service->user.get());
  releaseQueue(queue);
  ASSERT_TRUE(service->user.get());
  EXPECT_EQ(service->user.get()->uid, "u7");
  EXPECT_EQ(http.pendingCount(), 1u);  // the token refresh before presence connects
}

// A keyring left locked (its prompt dismissed), not answering, or gone mid-read holds the session
// still: the service says so, keeps the item, and reads it again when asked to, once.
TEST_F(AccountServiceTest, AStoreThatCannotBeReadKeepsTheSessionSaysSoAndIsReadAgainOnRequest) {
  struct Row {
    platform::SecretStatus status;
    const char* shown;
  };
  // Each row is one way the read can fail, paired with the text the service shows for it.
  for (const Row& row : {Row{platform::kSecretLocked, kSignInInLockedKeyring}, Row{platform::kSecretIoError, kSignInUnreadable},
                         Row{platform::kSecretServiceGone, kSignInKeyringStopped}}) {
    SCOPED_TRACE(row.status);
    secrets.setItem(AccountSessionStore::sessionQuery(), *QuendaSession{AccountUser{"u7"}, "refresh-7"}.encoded());
    // The forced status meets the service's first read, and the retry below reads the item
    // normally, which is what lets it restore.
    secrets.forceStatus(FakeSecretStore::Operation::copy, true, row.status, 1);
    secrets.clearCalls();
    auto service = make();
    loop.runPending();
    EXPECT_FALSE(service->user.get());
    EXPECT_EQ(service->error_text.get(), std::optional<std::string>(row.shown));
    EXPECT_TRUE(secrets.item(AccountSessionStore::sessionQuery()));
    // A failed read neither rewrites nor removes the item.
    EXPECT_EQ(secrets.callCount(FakeSecretStore::Operation::add) + secrets.callCount(FakeSecretStore::Operation::remove), 0u);

    service->retrySavedSession();  // the keyring answers now
    loop.runPending();
    ASSERT_TRUE(service->user.get());
    EXPECT_EQ(service->user.get()->uid, "u7");
    EXPECT_FALSE(service->error_text.get());

    const auto reads = secrets.callCount(FakeSecretStore::Operation::copy);
    service->retrySavedSession();  // read once restored: nothing more to do
    loop.runPending();
    // The session is already restored, so the second retry reads nothing.
    EXPECT_EQ(secrets.callCount(FakeSecretStore::Operation::copy), reads);
    // The service is destroyed and the loop run before the next row, and the forced statuses are
    // cleared, so no row's work reaches the next.
    service.reset();
    loop.runPending();
    secrets.clearForcedStatuses();
  }

  // A sign-out after the failed read wins: no later retry brings the old session back.
  secrets.forceStatus(FakeSecretStore::Operation::copy, true, platform::kSecretLocked, 1);
  auto service = make();
  loop.runPending();
  // The sign-out comes between the failed read and the retry, and the retry then leaves the user
  // empty.
  service->signOut();
  service->retrySavedSession();
  loop.runPending();
  EXPECT_FALSE(service->user.get());
}

TEST_F(AccountServiceTest, OffTheMainThreadASignInOrSignOutBeforeTheRestoreComesBackWins) {
  for (const bool signs_in : {true, false}) {
    SCOPED_TRACE(signs_in ? "sign-in" : "sign-out");
    // Each row needs a fresh promise, since the previous row already set its value.
    keyring_opened = {};
    storeSession("old", "refresh-old");
    platform::SerialQueue queue("test.secrets");
    holdQueue(queue);
    auto service = make(AccountDevice::Kind::mac, "Desk", &queue);
    if (signs_in) {
      // Both calls come while the read is still held on the queue.
      service->adoptSignIn(signInAnswer("u1"), std::nullopt);
    } else {
      service->signOut();
    }
    releaseQueue(queue);
    if (signs_in) {
      ASSERT_TRUE(service->user.get());
      EXPECT_EQ(service->user.get()->uid, "u1");
      // Written after the read, in order: the new session is the one kept.
      EXPECT_EQ(QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()))->refresh_token, "refresh-1");
    } else {
      EXPECT_FALSE(service->user.get());
      // The sign-out removed the stored item, and the held read, once it ran, did not bring it
      // back.
      EXPECT_FALSE(secrets.item(AccountSessionStore::sessionQuery()));
    }
    service.reset();
    loop.runPending();
  }
}

TEST_F(AccountServiceTest, StoredSessionRestoresTheUserAndRefreshesBeforeConnecting) {
  storeSession("u7", "refresh-7");
  auto service = make();
  // With no executor the stored session is read during make(), so the user is present before the
  // loop runs.
  ASSERT_TRUE(service->user.get());
  EXPECT_EQ(service->user.get()->uid, "u7");
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  // The config sets no API key, so the default key goes in the query.
  EXPECT_EQ(http.pendingRequest().url, "https://token.test/v1/token?key=" + std::string(ServiceConfig::kDefaultWebAPIKey));
  EXPECT_EQ(textOf(http.pendingRequest().body), "grant_type=refresh_token&refresh_token=refresh-7");
  // Presence waits for the refresh, so no socket opens while the token request is pending.
  EXPECT_TRUE(sockets.opened.empty());
}

struct AdoptCase {
  const char* name;
  // The sign-in answer this row adopts; fallback is the name passed beside it.
  Json answer;
  std::optional<std::string> fallback;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  // Seconds from now to the expected id-token expiry.
  double lifetime;
};

TEST_F(AccountServiceTest, AdoptSignInReadsNamesAndLifetimeByTheRules) {
  const Json base = signInAnswer();
  // Copies the base answer and overwrites or adds the given members.
  auto with = [&](Json extra) {
    Json out = base;
    out.update(extra);
    return out;
  };
  // Every row expects 3480 seconds, so an absent, non-numeric, infinite, NaN or hex expiresIn
  // gives the same expiry as "3600". The name comes from displayName when it is text, else from
  // fullName, else from the fallback. An email that is not text reads as absent.
  const AdoptCase rows[] = {
      {"expiresIn 3600", base, std::nullopt, std::nullopt, std::nullopt, 3480},
      {"expiresIn absent", [&] { Json j = base; j.erase("expiresIn"); return j; }(), std::nullopt, std::nullopt,
       std::nullopt, 3480},
      {"expiresIn not numeric", with({{"expiresIn", "soon"}}), std::nullopt, std::nullopt, std::nullopt, 3480},
      {"expiresIn inf", with({{"expiresIn", "inf"}}), std::nullopt, std::nullopt, std::nullopt, 3480},
      {"expiresIn nan", with({{"expiresIn", "nan"}}), std::nullopt, std::nullopt, std::nullopt, 3480},
      {"expiresIn hex", with({{"expiresIn", "0xE10"}}), std::nullopt, std::nullopt, std::nullopt, 3480},
      {"displayName number, fullName text", with({{"displayName", 5}, {"fullName", "Full"}}), "Fallback", "Full",
       std::nullopt, 3480},
      {"displayName wins", with({{"displayName", "Shown"}, {"fullName", "Full"}}), std::nullopt, "Shown", std::nullopt,
       3480},
      {"fallback name", with({{"email", "a@b.c"}}), "Fallback", "Fallback", "a@b.c", 3480},
      {"email not text", with({{"email", true}}), std::nullopt, std::nullopt, std::nullopt, 3480},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh service. The loop's clock never moves here, so the expected expiry is
    // now plus the lifetime.
    auto service = make();
    service->adoptSignIn(row.answer, row.fallback);
    ASSERT_TRUE(service->user.get()) << row.name;
    EXPECT_EQ(*service->user.get(), (AccountUser{"u1", row.email, row.display_name})) << row.name;
    EXPECT_EQ(*service->id_token_expiry(), loop.now().adding(row.lifetime)) << row.name;
  }
}

TEST_F(AccountServiceTest, AdoptSignInWithoutRequiredMembersChangesNothing) {
  auto service = make();
  // Each required member makes adoption throw, whether it is missing or given as a number.
  for (const char* missing : {"localId", "idToken", "refreshToken"}) {
    Json answer = signInAnswer();
    answer.erase(missing);
    EXPECT_THROW(service->adoptSignIn(answer, std::nullopt), TransportError) << missing;
    Json wrong_type = signInAnswer();
    wrong_type[missing] = 12;
    EXPECT_THROW(service->adoptSignIn(wrong_type, std::nullopt), TransportError) << missing;
  }
  EXPECT_THROW(service->adoptSignIn(Json::object(), std::nullopt), TransportError);
  // After every throw the service has no user and nothing has been stored.
  EXPECT_FALSE(service->user.get());
  EXPECT_EQ(secrets.itemCount(true), 0u);
}

TEST_F(AccountServiceTest, AdoptSignInSavesTheSessionAndStartsPresence) {
  auto service = make();
  service->adoptSignIn(signInAnswer("u9"), std::nullopt);
  // The session is written during adoption, before the loop runs.
  const auto stored = QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()));
  EXPECT_EQ(stored, (QuendaSession{AccountUser{"u9"}, "refresh-1"}));
  loop.runPending();
  ASSERT_EQ(sockets.opened.size(), 1u);
  const auto& socket = *sockets.opened[0];
  // The socket URL names this device's id, kind and name, and the id token from the answer goes in
  // the bearer header.
  EXPECT_EQ(socket.url, "wss://service.test/v1/account?device=" + service->device().id + "&kind=mac&name=Desk");
  EXPECT_EQ(socket.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer id-1"}}));
  EXPECT_EQ(socket.timeout_seconds, 60);
}

TEST_F(AccountServiceTest, OtherDevicesLeaveThisDeviceOut) {
  auto service = make();
  auto& socket = signInOnline(*service);
  const std::string self = service->device().id;
  // The list includes this device's own id; devices keeps it, and other_devices leaves it out.
  socket.receive(R"({"kind":"devices","devices":[{"id":")" + self +
                 R"(","name":"Desk","kind":"mac"},{"id":"phone","name":"Phone","kind":"ios"}]})");
  ASSERT_EQ(service->devices->size(), 2u);
  ASSERT_EQ(service->other_devices().size(), 1u);
  EXPECT_EQ(service->other_devices()[0].id, "phone");
}

struct DeviceListCase {
  const char* name;
  std::string message;
  std::vector<std::string> ids;  // expected order
  std::vector<std::string> names;
};

TEST_F(AccountServiceTest, DeviceListIsDeduplicatedAndSorted) {
  // The rows show that ios devices sort before mac ones, then by name, then by id. A repeated id
  // keeps the later entry, and a packet without a devices member empties the list.
  const DeviceListCase rows[] = {
      {"kind, then name",
       R"({"kind":"devices","devices":[{"id":"1","name":"B","kind":"mac"},{"id":"2","name":"Z","kind":"ios"},{"id":"3","name":"A","kind":"mac"}]})",
       {"2", "3", "1"}, {"Z", "A", "B"}},
      {"later duplicate wins",
       R"({"kind":"devices","devices":[{"id":"1","name":"Old","kind":"mac"},{"id":"1","name":"New","kind":"mac"}]})",
       {"1"}, {"New"}},
      {"same name, by id",
       R"({"kind":"devices","devices":[{"id":"b","name":"S","kind":"ios"},{"id":"a","name":"S","kind":"ios"}]})",
       {"a", "b"}, {"S", "S"}},
      {"no devices field empties", R"({"kind":"devices"})", {}, {}},
  };
  auto service = make();
  auto& socket = signInOnline(*service);
  for (const auto& row : rows) {
    // Each row first installs a one-device list, so the row's packet can be seen to replace that
    // list rather than add to it.
    socket.receive(R"({"kind":"devices","devices":[{"id":"x","name":"X","kind":"mac"}]})");
    socket.receive(row.message);
    std::vector<std::string> ids, names;
    for (const auto& d : service->devices.get()) {
      ids.push_back(d.id);
      names.push_back(d.name);
    }
    EXPECT_EQ(ids, row.ids) << row.name;
    EXPECT_EQ(names, row.names) << row.name;
  }
}

TEST_F(AccountServiceTest, MessagesAreRoutedByDeviceKind) {
  const std::string from = R"("from":{"id":"p","name":"Phone","kind":"ios"})";
  for (const auto kind : {AccountDevice::Kind::mac, AccountDevice::Kind::ios}) {
    auto service = make(kind);
    int connects = 0, invitations = 0;
    std::string invitation_url;
    service->on_connect_request = [&](const AccountDevice& d) {
      EXPECT_EQ(d.id, "p");
      ++connects;
    };
    service->on_invitation = [&](const AccountDevice&, const std::string& url) {
      ++invitations;
      invitation_url = url;
    };
    auto& socket = signInOnline(*service);
    // On mac only a connect with a sender counts. On ios only the invitation with a sender and the
    // kestrelvane URL counts. The connect without a sender, the "not a url" invitation, the
    // invitation without a sender, the unknown kind and the garbage are all dropped.
    socket.receive(R"({"kind":"connect",)" + from + "}");
    socket.receive(R"({"kind":"connect"})");
    socket.receive(R"({"kind":"invitation",)" + from + R"(,"url":"kestrelvane://pair?token=x"})");
    socket.receive(R"({"kind":"invitation",)" + from + R"(,"url":"not a url"})");
    socket.receive(R"({"kind":"invitation","url":"kestrelvane://pair"})");
    socket.receive(R"({"kind":"something new",)" + from + "}");
    socket.receive("garbage");
    const bool mac = kind == AccountDevice::Kind::mac;
    EXPECT_EQ(connects, mac ? 1 : 0);
    EXPECT_EQ(invitations, mac ? 0 : 1);
    if (!mac) {
      EXPECT_EQ(invitation_url, "kestrelvane://pair?token=x");
    }
    // Dropped packets raise no error and leave the service online.
    EXPECT_FALSE(service->error_text.get());
    EXPECT_TRUE(service->is_online.get());
  }
}

TEST_F(AccountServiceTest, UnavailableNeedsATarget) {
  auto service = make();
  auto& socket = signInOnline(*service);
  // Without a target the packet is ignored.
  socket.receive(R"({"kind":"unavailable"})");
  EXPECT_FALSE(service->error_text.get());
  socket.receive(R"({"kind":"unavailable","to":"gone"})");
  EXPECT_EQ(service->error_text.get(), "That device is no longer online.");
}

TEST_F(AccountServiceTest, SignOutClosesTheSocketWith1001AndClearsTheSession) {
  auto service = make();
  auto& socket = signInOnline(*service);
  ASSERT_TRUE(service->is_online.get());
  service->signOut();
  EXPECT_EQ(socket.closed_with, 1001);
  EXPECT_FALSE(service->is_online.get());
  EXPECT_FALSE(service->user.get());
  EXPECT_TRUE(service->devices->empty());
  EXPECT_FALSE(service->hasPresenceSocket());
  EXPECT_EQ(secrets.itemCount(true), 0u);
  loop.advance(60);
  EXPECT_EQ(sockets.opened.size(), 1u);  // nothing reconnects
}

TEST_F(AccountServiceTest, StartingPresenceTwiceQuicklyLeavesOneSocket) {
  auto service = make();
  service->adoptSignIn(signInAnswer(), std::nullopt);
  // Adoption has already started presence. Both extra starts come before the loop runs, and
  // together they still open only one socket.
  service->startPresence();
  service->startPresence();
  loop.runPending();
  EXPECT_EQ(sockets.opened.size(), 1u);
}

TEST_F(AccountServiceTest, PongAtTheVeryMomentOfThePingCountsAsAlive) {
  auto service = make();
  auto& socket = signInOnline(*service);
  service->verifyPresence();
  EXPECT_EQ(socket.sent.back(), "ping");
  socket.receive("pong");  // same instant as the ping
  // After a pong at the ping's instant, advancing the whole wait neither closes nor reopens the
  // socket.
  loop.advance(AccountService::kLivenessWaitSeconds);
  EXPECT_EQ(sockets.opened.size(), 1u);
  EXPECT_EQ(socket.closed_with, 0);
}

TEST_F(AccountServiceTest, NoPongWithinFourSecondsRestartsTheConnection) {
  auto service = make();
  auto& socket = signInOnline(*service);
  socket.receive("pong");
  // The pong comes a second before the ping, so it does not answer it.
  loop.advance(1);
  service->verifyPresence();
  // Nothing happens 3.9 seconds after the ping. At the end of the wait the socket closes with
  // 1001, and runPending opens a replacement.
  loop.advance(3.9);
  EXPECT_EQ(sockets.opened.size(), 1u);
  loop.advance(0.1);
  loop.runPending();
  EXPECT_EQ(socket.closed_with, 1001);
  EXPECT_EQ(sockets.opened.size(), 2u);
}

TEST_F(AccountServiceTest, VerifyWhileNotOnlineRestartsAtOnce) {
  auto service = make();
  service->adoptSignIn(signInAnswer(), std::nullopt);
  loop.runPending();
  service->verifyPresence();  // socket exists but nothing arrived yet
  loop.runPending();
  // Because the service is not online, verifyPresence restarts without waiting for a pong, so a
  // second socket opens.
  EXPECT_EQ(sockets.opened.size(), 2u);
}

TEST_F(AccountServiceTest, ConcurrentCallersShareOneRefresh) {
  storeSession("u1", "refresh-1");
  auto service = make();
  std::vector<std::string> tokens;
  // Three callers ask before the loop runs and presence asks after it, yet all of them share one
  // token request.
  for (int i = 0; i < 3; ++i)
    service->validIDToken([&](Outcome<std::string> outcome) { tokens.push_back(outcome.ok() ? outcome.value() : "error"); });
  loop.runPending();  // presence asks as well
  ASSERT_EQ(http.pendingCount(), 1u);
  // The answer brings a new refresh token, which is stored, and all three callers get the new id
  // token.
  http.respond(200, R"({"id_token":"fresh","refresh_token":"refresh-2","expires_in":"3600"})");
  loop.runPending();
  EXPECT_EQ(tokens, (std::vector<std::string>{"fresh", "fresh", "fresh"}));
  EXPECT_EQ(sockets.opened.size(), 1u);
  EXPECT_EQ(QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()))->refresh_token, "refresh-2");
  EXPECT_EQ(http.sent().size(), 1u);
}

// A refresh writes the session only when its bytes change: a keyring may ask for its password
// at every write, and a write that asks for nothing new has nothing to gain.
TEST_F(AccountServiceTest, ARefreshWritesTheSessionOnlyWhenItChanged) {
  struct Row {
    const char* answered_token;
    std::size_t writes;
  };
  for (const Row row : {Row{"refresh-1", 0}, Row{"refresh-2", 1}}) {
    SCOPED_TRACE(row.answered_token);
    storeSession("u1", "refresh-1");
    secrets.clearCalls();
    auto service = make();
    // expires_in "0" leaves the token expired at once, so each validIDToken starts a new refresh.
    for (int refresh = 0; refresh < 2; ++refresh) {
      service->validIDToken([](Outcome<std::string>) {});
      loop.runPending();
      ASSERT_EQ(http.pendingCount(), 1u);
      http.respond(200, std::string(R"({"id_token":"fresh","refresh_token":")") + row.answered_token +
                            R"(","expires_in":"0"})");
      loop.runPending();
    }
    EXPECT_EQ(secrets.callCount(FakeSecretStore::Operation::replace) + secrets.callCount(FakeSecretStore::Operation::add) +
                  secrets.callCount(FakeSecretStore::Operation::remove),
              row.writes);
    EXPECT_EQ(QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()))->refresh_token,
              row.answered_token);
  }
}

// A write of the refreshed session that the store refused (its prompt dismissed, its service
// gone) is made again by the next refresh, though that one brings the same refresh token: the
// store ends with the token this run uses, the one the next start presents.
TEST_F(AccountServiceTest, ASessionWriteTheStoreRefusedIsMadeAgainByTheNextRefresh) {
  struct Row {
    platform::SecretStatus refusal;
    bool off_the_loop;
  };
  for (const Row row : {Row{platform::kSecretLocked, false}, Row{platform::kSecretIoError, true}}) {
    SCOPED_TRACE(row.refusal);
    storeSession("u1", "refresh-1");
    platform::SerialQueue queue("test.secrets");
    // Runs the loop, drains the secret queue with a marker task, and runs the loop again so that
    // results posted back are delivered.
    const auto settle = [&] {
      loop.runPending();
      std::promise<void> done;
      queue.post([&done] { done.set_value(); });
      done.get_future().wait();
      loop.runPending();
    };
    // The first row uses the store on the loop, and the second uses it through the queue.
    auto service = make(AccountDevice::Kind::mac, "Desk", row.off_the_loop ? &queue : nullptr);
    settle();
    secrets.clearCalls();
    // The first replace is refused with the row's status.
    secrets.forceStatus(FakeSecretStore::Operation::replace, true, row.refusal, 1);
    for (int refresh = 0; refresh < 3; ++refresh) {
      service->validIDToken([](Outcome<std::string>) {});
      settle();
      ASSERT_EQ(http.pendingCount(), 1u);
      // Every refresh brings refresh-2. The first write is refused, the second succeeds because
      // the stored bytes still hold refresh-1, and the third finds them current.
      http.respond(200, R"({"id_token":"fresh","refresh_token":"refresh-2","expires_in":"0"})");
      settle();
    }
    std::vector<platform::SecretStatus> writes;
    for (const FakeSecretStore::Call& call : secrets.calls()) {
      // Reads are left out, so only writes and their statuses are compared.
      if (call.operation != FakeSecretStore::Operation::copy) writes.push_back(call.status);
    }
    // Refused, written, and then nothing more to write.
    EXPECT_EQ(writes, (std::vector<platform::SecretStatus>{row.refusal, platform::kSecretSuccess}));
    EXPECT_EQ(QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()))->refresh_token, "refresh-2");
    // The service is torn down and settled so that its queued work ends before the queue itself
    // goes.
    service.reset();
    settle();
  }
}

TEST_F(AccountServiceTest, RefreshPublishesTheUserAgain) {
  storeSession("u1", "refresh-1");
  auto service = make();
  int publications = 0;
  // The subscription is made before the startup refresh is answered, so the count shows only what
  // the refresh publishes.
  auto subscription = service->user.subscribe([&](const auto&) { ++publications; });
  loop.runPending();
  // An answer without expires_in gives the same 3480-second lifetime.
  http.respond(200, R"({"id_token":"fresh","refresh_token":"refresh-2"})");
  loop.runPending();
  EXPECT_EQ(publications, 1);
  EXPECT_EQ(*service->id_token_expiry(), loop.now().adding(3480));
}

TEST_F(AccountServiceTest, RefreshAnswerWithoutRefreshTokenFailsAndKeepsTheOldTokens) {
  storeSession("u1", "refresh-1");
  auto service = make();
  std::optional<TransportError> error;
  service->validIDToken([&](Outcome<std::string> outcome) { error = outcome.errorAs<TransportError>(); });
  http.respond(200, R"({"id_token":"fresh"})");
  loop.runPending();
  ASSERT_TRUE(error);
  // A refresh answer without a refresh token fails as authentication, keeps the stored token and
  // sets no expiry.
  EXPECT_EQ(error->kind(), TransportError::Kind::authentication);
  EXPECT_EQ(QuendaSession::decode(*secrets.item(AccountSessionStore::sessionQuery()))->refresh_token, "refresh-1");
  EXPECT_FALSE(service->id_token_expiry());
}

TEST_F(AccountServiceTest, RefreshAnsweredAfterSignOutIsDropped) {
  storeSession("u1", "refresh-1");
  auto service = make();
  std::optional<TransportError> error;
  service->validIDToken([&](Outcome<std::string> outcome) { error = outcome.errorAs<TransportError>(); });
  // Signing out fails the waiting caller as unavailable, and the answer that arrives later is
  // dropped.
  service->signOut();
  loop.runPending();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::unavailable);
  http.respond(200, R"({"id_token":"fresh","refresh_token":"refresh-2"})");
  loop.runPending();
  EXPECT_FALSE(service->user.get());
  EXPECT_FALSE(service->id_token_expiry());
  EXPECT_EQ(secrets.itemCount(true), 0u);
}

TEST_F(AccountServiceTest, TokenIsUsedUntilTheExpiryInstant) {
  auto service = make();
  service->adoptSignIn(signInAnswer(), std::nullopt);
  loop.runPending();
  int answered = 0;
  // At 3479 seconds, still before the expiry, the token is answered from memory without a request.
  loop.advance(3479);
  service->validIDToken([&](Outcome<std::string> outcome) { answered += outcome.ok() && outcome.value() == "id-1"; });
  loop.runPending();
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(http.sent().empty());
  // At exactly 3480 seconds the expiry instant is reached, and a refresh is sent.
  loop.advance(1);
  service->validIDToken([&](Outcome<std::string>) {});
  loop.runPending();
  EXPECT_EQ(http.sent().size(), 1u);
}

TEST_F(AccountServiceTest, NoRefreshTokenIsAnAuthenticationFailureWithoutARequest) {
  auto service = make();
  std::optional<TransportError> error;
  // With no session there is no refresh token, so the failure comes without a request.
  service->validIDToken([&](Outcome<std::string> outcome) { error = outcome.errorAs<TransportError>(); });
  loop.runPending();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TransportError::Kind::authentication);
  EXPECT_TRUE(http.sent().empty());
}

TEST_F(AccountServiceTest, GoogleSignInWhileBusyDoesNothing) {
  auto service = make();
  int runs = 0;
  service->google_sign_in = [&] { ++runs; };
  // The provider sign-in sends a request and holds is_busy until it is answered.
  service->signInWithIdentityProvider("id_token=x&providerId=google.com", std::nullopt);
  ASSERT_TRUE(service->is_busy.get());
  // While the service is busy, google_sign_in is not called.
  service->signInWithGoogle();
  loop.runPending();
  EXPECT_EQ(runs, 0);
  // A 500 ends the attempt with the generic text and clears busy, after which the Google sign-in
  // runs.
  http.respond(500);
  EXPECT_EQ(service->error_text.get(), "Sign-in failed. Try again.");
  EXPECT_FALSE(service->is_busy.get());
  service->signInWithGoogle();
  loop.runPending();
  EXPECT_EQ(runs, 1);
}

TEST_F(AccountServiceTest, SendsWithoutSocketReportNotConnected) {
  auto service = make();
  // With no socket the send fails into error_text.
  service->requestConnection(AccountDevice{"p", "Phone", AccountDevice::Kind::ios, std::nullopt});
  EXPECT_EQ(service->error_text.get(), "Not connected to Kestrelvane. Check your internet connection.");
}

TEST_F(AccountServiceTest, NetworkReportIsSharedWhenOnlineAndAfterEachConnect) {
  const auto report = signalling::NetworkReport{"wired", true, true, "stable", "Mac"};
  auto service = make();
  service->shareNetwork(report);  // kept for the next connect
  auto& socket = signInOnline(*service);
  ASSERT_FALSE(socket.sent.empty());
  // The kept report is sent as the first packet once the socket opens.
  EXPECT_EQ(core::parseJson(socket.sent.front()), NetworkPacket({"network", report}).toJson());
  // While online, a new report goes out at once.
  service->shareNetwork(signalling::NetworkReport{"wifi", false, false, "unknown", "Mac"});
  EXPECT_EQ(core::parseJson(socket.sent.back())["report"]["interface"], "wifi");

  auto phone = make(AccountDevice::Kind::ios);
  // An ios device neither sends the report nor keeps it.
  phone->shareNetwork(report);
  EXPECT_FALSE(phone->shared_network());
}

}  // namespace
}  // namespace kv::backend
