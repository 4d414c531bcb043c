// Account deletion against fake network clients, the fake sign-in page and the fake native
// Apple request: the provider choice, Apple's native request and, without one, Apple's page,
// the same-account check, the e-mail code loop, cancels and failures with their texts.

#include "transport/backend/sign_in_values.h"
#include "transport/backend/tests/account_flow_test_support.h"

namespace kv::backend {
namespace {

using core::Json;

constexpr const char* kGenericText = "Couldn't delete your account. Check your connection and try again.";
constexpr const char* kDifferentText = "That's a different account. Sign in with the account you want to delete.";

class DeletionTest : public testing_support::AccountFlowTest {
 public:
  // Signed in as u1 (with a fresh ID token, so no refresh is asked for).
  void signIn(std::optional<std::string> email = std::nullopt) {
    service = make();
    Json answer = signInAnswer();
    if (email) answer["email"] = *email;
    service->adoptSignIn(answer, std::nullopt);
    loop.runPending();
    deleted = 0;
    service->on_account_deleted = [this] { ++deleted; };
  }

  // Starts the deletion and answers the provider lookup with `providers`.
  void startWithProviders(const std::vector<std::string>& providers) {
    service->deleteAccount();
    loop.runPending();
    ASSERT_EQ(http.pendingCount(), 1u);
    ASSERT_EQ(http.pendingRequest().url.find("https://identity.test/v1/accounts:lookup"), 0u);
    EXPECT_EQ(jsonOf(http.pendingRequest())["idToken"], "id-1");
    Json infos = Json::array();
    for (const auto& p : providers) infos.push_back(Json{{"providerId", p}});
    respond(200, Json{{"users", Json::array({Json{{"localId", "u1"}, {"providerUserInfo", infos}}})}});
  }

  static AppleAuthorization appleCredential(const std::string& code = "apple-code") {
    AppleIDCredential c;
    c.identity_token = bytesOf("apple.jwt");
    c.authorization_code = bytesOf(code);
    return AppleAuthorization{c};
  }

  // The callback Apple's page sends back for the authorization `url`, with a token and a code.
  static std::string appleWebCallback(const std::string& url, std::optional<std::string> state = std::nullopt) {
    return "kestrelvane-signin://apple?" + core::encodeQueryItems({{"id_token", "apple.web.jwt"},
                                                                   {"code", "web-code"},
                                                                   {"state", state.value_or(item(url, "state"))}});
  }

  // Answers the re-authentication's sign-in, then both deletions.
  void finishDeletions(const std::string& uid = "u1") {
    respond(200, Json{{"localId", uid}, {"idToken", "fresh-id"}, {"refreshToken", "r"}});
    if (uid != "u1") return;
    ASSERT_EQ(http.pendingCount(), 1u);
    EXPECT_EQ(http.pendingRequest().url, "https://service.test/v1/account/delete");
    respond(200, Json::object());
    ASSERT_EQ(http.pendingCount(), 1u);
    EXPECT_EQ(http.pendingRequest().url.find("https://identity.test/v1/accounts:delete"), 0u);
    EXPECT_EQ(jsonOf(http.pendingRequest())["idToken"], "fresh-id");
    respond(200, Json::object());
  }

  // The deletion ended with `text` shown: still signed in, nothing deleted, nothing in flight.
  void expectEndedSignedIn(const std::optional<std::string>& text) {
    loop.runPending();
    EXPECT_EQ(service->error_text.get(), text);
    EXPECT_TRUE(service->user.get());
    EXPECT_FALSE(service->is_deleting.get());
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(http.pendingCount(), 0u);
  }

  std::unique_ptr<AccountService> service;
  int deleted = 0;
};

TEST_F(DeletionTest, TheAccountsProviderChoosesTheReauthentication) {
  struct Row {
    const char* label;
    std::vector<std::string> providers;
    enum { apple_request, google_page, email_code } expected;
  };
  const Row rows[] = {
      {"Google and Apple", {"google.com", "apple.com"}, Row::apple_request},
      {"Apple only", {"apple.com"}, Row::apple_request},
      {"Google only", {"google.com"}, Row::google_page},
      {"Google and e-mail", {"password", "google.com"}, Row::google_page},
      {"e-mail only", {"password"}, Row::email_code},
      {"none listed", {}, Row::apple_request},
      {"unknown provider", {"phone"}, Row::apple_request},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    signIn("person@example.com");
    const auto requests = apple.requests().size();
    const auto pages_before = pages.started().size();
    startWithProviders(row.providers);
    EXPECT_EQ(apple.requests().size() - requests, row.expected == Row::apple_request ? 1u : 0u);
    EXPECT_EQ(pages.started().size() - pages_before, row.expected == Row::google_page ? 1u : 0u);
    if (row.expected == Row::google_page) {
      EXPECT_EQ(pages.started().back().callback_scheme.rfind("com.googleusercontent.apps.", 0), 0u);
    }
    const bool sent_code = http.pendingCount() == 1 && http.pendingRequest().url == "https://service.test/v1/auth/email/send";
    EXPECT_EQ(sent_code, row.expected == Row::email_code);
    apple.answer(AppleAuthorizationError(AppleAuthorizationError::kCanceled));
    pages.cancel();
    while (http.pendingCount()) http.respond(500);
    loop.runPending();
  }
}

TEST_F(DeletionTest, AppleReauthenticationDeletesEverywhereAndSignsOut) {
  signIn();
  startWithProviders({"apple.com"});
  ASSERT_TRUE(apple.isWaiting());
  ASSERT_TRUE(apple.requests().back().nonce);
  EXPECT_TRUE(apple.requests().back().requested_scopes.empty());
  apple.answer(appleCredential());
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  const std::string post_body = jsonOf(http.pendingRequest())["postBody"];
  EXPECT_EQ(sha256Hex(item("x:?" + post_body, "nonce")), *apple.requests().back().nonce);
  respond(200, Json{{"localId", "u1"}, {"idToken", "fresh-id"}});
  ASSERT_EQ(http.pendingCount(), 1u);
  const HttpRequest& service_delete = http.pendingRequest();
  EXPECT_EQ(jsonOf(service_delete), (Json{{"apple_authorization_code", "apple-code"},
                                          {"apple_client_id", "com.quillbright.kestrelvane"}}));
  bool bearer = false;
  for (const auto& [name, value] : service_delete.headers) bearer |= name == "Authorization" && value == "Bearer fresh-id";
  EXPECT_TRUE(bearer);
  respond(200, Json::object());
  EXPECT_TRUE(service->user.get()) << "signed in until the identity is deleted too";
  respond(200, Json::object());
  EXPECT_FALSE(service->user.get());
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(service->is_deleting.get());
  EXPECT_FALSE(service->error_text.get());
  EXPECT_FALSE(secrets.item(AccountSessionStore::sessionQuery()));
}

TEST_F(DeletionTest, FailuresLeaveTheUserSignedInWithTheirTexts) {
  struct Row {
    const char* label;
    std::function<void(DeletionTest&)> act;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"Apple request cancelled",
       [](DeletionTest& t) { t.apple.answer(AppleAuthorizationError(AppleAuthorizationError::kCanceled)); }, std::nullopt},
      {"Apple request failed", [](DeletionTest& t) { t.apple.answer(AppleAuthorizationError(1004)); }, kGenericText},
      {"no Apple ID credential", [](DeletionTest& t) { t.apple.answer(AppleAuthorization{}); }, kGenericText},
      {"another account",
       [](DeletionTest& t) {
         t.apple.answer(appleCredential());
         t.loop.runPending();
         t.respond(200, Json{{"localId", "someone-else"}, {"idToken", "x"}});
       },
       kDifferentText},
      {"sign-in answer without idToken",
       [](DeletionTest& t) {
         t.apple.answer(appleCredential());
         t.loop.runPending();
         t.respond(200, Json{{"localId", "u1"}});
       },
       kGenericText},
      {"identity toolkit refuses",
       [](DeletionTest& t) {
         t.apple.answer(appleCredential());
         t.loop.runPending();
         t.respond(400, Json::object());
       },
       kGenericText},
      {"service deletion fails",
       [](DeletionTest& t) {
         t.apple.answer(appleCredential());
         t.loop.runPending();
         t.respond(200, Json{{"localId", "u1"}, {"idToken", "x"}});
         t.http.fail();
         t.loop.runPending();
       },
       kGenericText},
      {"identity deletion fails after the service deleted",
       [](DeletionTest& t) {
         t.apple.answer(appleCredential());
         t.loop.runPending();
         t.respond(200, Json{{"localId", "u1"}, {"idToken", "x"}});
         t.respond(200, Json::object());
         t.respond(500, Json::object());
       },
       kGenericText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    signIn();
    startWithProviders({"apple.com"});
    row.act(*this);
    expectEndedSignedIn(row.text);
  }
}

TEST_F(DeletionTest, WithNeitherANativeAppleRequestNorAPageTheDeletionCannotReauthenticate) {
  with_apple_authorizer = false;
  pages.refuse_start = true;
  signIn();
  startWithProviders({"apple.com"});
  loop.runPending();
  EXPECT_EQ(service->error_text.get(), kGenericText);
  EXPECT_TRUE(service->user.get());
}

TEST_F(DeletionTest, WithoutANativeAppleRequestApplesPageReauthenticatesAndTheAccountIsDeleted) {
  with_apple_authorizer = false;
  signIn();
  startWithProviders({"apple.com"});
  EXPECT_TRUE(apple.requests().empty());
  ASSERT_TRUE(pages.isWaiting());
  const std::string url = pages.started().back().url;
  EXPECT_EQ(url.rfind("https://apple.test/auth/authorize?", 0), 0u) << url;
  EXPECT_EQ(pages.started().back().callback_scheme, "kestrelvane-signin");
  ASSERT_TRUE(pages.callBack(appleWebCallback(url)));
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(http.pendingRequest().url.find("https://identity.test/v1/accounts:signInWithIdp"), 0u);
  const std::string post_body = jsonOf(http.pendingRequest())["postBody"];
  EXPECT_EQ(item("x:?" + post_body, "id_token"), "apple.web.jwt");
  EXPECT_EQ(item("x:?" + post_body, "providerId"), "apple.com");
  EXPECT_EQ(sha256Hex(item("x:?" + post_body, "nonce")), item(url, "nonce"));
  respond(200, Json{{"localId", "u1"}, {"idToken", "fresh-id"}});
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(http.pendingRequest().url, "https://service.test/v1/account/delete");
  EXPECT_EQ(jsonOf(http.pendingRequest())["apple_authorization_code"], "web-code");
  respond(200, Json::object());
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(http.pendingRequest().url.find("https://identity.test/v1/accounts:delete"), 0u);
  EXPECT_EQ(jsonOf(http.pendingRequest())["idToken"], "fresh-id");
  respond(200, Json::object());
  EXPECT_FALSE(service->user.get());
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(service->is_deleting.get());
  EXPECT_FALSE(service->error_text.get());
  EXPECT_FALSE(pages.isWaiting());
}

TEST_F(DeletionTest, ApplesPageFailuresLeaveTheUserSignedInWithTheirTexts) {
  struct Row {
    const char* label;
    std::function<void(DeletionTest&, const std::string& url)> act;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"page closed", [](DeletionTest& t, const std::string&) { t.pages.cancel(); }, std::nullopt},
      {"cancelled on Apple's page",
       [](DeletionTest& t, const std::string& url) {
         t.pages.callBack("kestrelvane-signin://apple?" +
                          core::encodeQueryItems({{"error", "user_cancelled_authorize"}, {"state", item(url, "state")}}));
       },
       std::nullopt},
      {"another account",
       [](DeletionTest& t, const std::string& url) {
         t.pages.callBack(appleWebCallback(url));
         t.loop.runPending();
         t.respond(200, Json{{"localId", "someone-else"}, {"idToken", "x"}});
       },
       kDifferentText},
      {"state differs",
       [](DeletionTest& t, const std::string& url) { t.pages.callBack(appleWebCallback(url, "forged-state")); },
       kGenericText},
      {"page failed", [](DeletionTest& t, const std::string&) { t.pages.fail(); }, kGenericText},
      {"identity toolkit refuses",
       [](DeletionTest& t, const std::string& url) {
         t.pages.callBack(appleWebCallback(url));
         t.loop.runPending();
         t.respond(400, Json::object());
       },
       kGenericText},
  };
  with_apple_authorizer = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    signIn();
    startWithProviders({"apple.com"});
    ASSERT_TRUE(pages.isWaiting());
    row.act(*this, pages.started().back().url);
    expectEndedSignedIn(row.text);
  }
}

TEST_F(DeletionTest, LookupFailureIsTheGenericText) {
  signIn();
  service->deleteAccount();
  loop.runPending();
  http.fail();
  loop.runPending();
  EXPECT_EQ(service->error_text.get(), kGenericText);
  EXPECT_FALSE(service->is_deleting.get());
}

TEST_F(DeletionTest, NothingHappensWhileSignedOutOrAlreadyDeleting) {
  service = make();
  service->deleteAccount();
  loop.runPending();
  EXPECT_FALSE(service->is_deleting.get());
  EXPECT_TRUE(http.sent().empty());

  signIn();
  service->deleteAccount();
  EXPECT_TRUE(service->is_deleting.get());
  service->deleteAccount();
  loop.runPending();
  EXPECT_EQ(http.pendingCount(), 1u) << "one lookup only";
}

TEST_F(DeletionTest, GoogleReauthenticationOfAnotherAccountShowsTheDifferentAccountText) {
  signIn();
  startWithProviders({"google.com"});
  const std::string url = pages.started().back().url;
  pages.callBack(item(url, "redirect_uri") + "?code=c");
  loop.runPending();
  respond(200, Json{{"id_token", "google.jwt"}});
  EXPECT_EQ(jsonOf(http.pendingRequest())["postBody"], "id_token=google.jwt&providerId=google.com");
  finishDeletions("g-other");
  EXPECT_EQ(service->error_text.get(), kDifferentText);
  EXPECT_EQ(service->user.get()->uid, "u1");
  EXPECT_FALSE(service->is_deleting.get());
}

TEST_F(DeletionTest, GoogleReauthenticationOfTheSameAccountDeletes) {
  signIn();
  startWithProviders({"google.com"});
  pages.callBack(item(pages.started().back().url, "redirect_uri") + "?code=c");
  loop.runPending();
  respond(200, Json{{"id_token", "google.jwt"}});
  finishDeletions();
  EXPECT_FALSE(service->user.get());
  EXPECT_EQ(deleted, 1);
}

TEST_F(DeletionTest, ClosingTheGooglePageEndsWithoutText) {
  signIn();
  startWithProviders({"google.com"});
  pages.cancel();
  loop.runPending();
  EXPECT_FALSE(service->error_text.get());
  EXPECT_FALSE(service->is_deleting.get());
}

TEST_F(DeletionTest, EmailCodeLoopAsksAgainAfterAWrongCodeAndThenDeletes) {
  signIn("person@example.com");
  startWithProviders({"password"});
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(jsonOf(http.pendingRequest()), (Json{{"email", "person@example.com"}}));
  respond(200, Json{{"retry_after", 60}});
  EXPECT_EQ(service->deletion_code_prompt.get(), 1);

  service->confirmDeletion("111111");
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(http.pendingRequest().url, "https://service.test/v1/auth/email/verify");
  respond(400, Json{{"error", "wrong_code"}, {"attempts_left", 2}});
  EXPECT_EQ(service->error_text.get(), "That code isn't right. 2 tries left.");
  EXPECT_EQ(service->deletion_code_prompt.get(), 2);
  EXPECT_TRUE(service->is_deleting.get());

  service->confirmDeletion("123456");
  loop.runPending();
  EXPECT_EQ(jsonOf(http.pendingRequest()), (Json{{"email", "person@example.com"}, {"code", "123456"}}));
  respond(200, Json{{"uid", "u1"}, {"custom_token", "ct"}, {"email", "person@example.com"}});
  EXPECT_EQ(jsonOf(http.pendingRequest())["token"], "ct");
  respond(200, Json{{"idToken", "fresh-id"}, {"refreshToken", "r"}});
  ASSERT_EQ(http.pendingRequest().url, "https://service.test/v1/account/delete");
  EXPECT_EQ(jsonOf(http.pendingRequest()), Json::object());
  respond(200, Json::object());
  respond(200, Json::object());
  EXPECT_FALSE(service->user.get());
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(service->is_deleting.get());
}

TEST_F(DeletionTest, EmailCodeExpiredAsksAgainAndCancelEndsSilently) {
  signIn("person@example.com");
  startWithProviders({"password"});
  respond(429, Json{{"error", "slow_down"}, {"retry_after", 30}});
  EXPECT_EQ(service->deletion_code_prompt.get(), 1) << "a slow-down still shows the prompt";
  service->confirmDeletion("000000");
  loop.runPending();
  respond(400, Json{{"error", "expired"}});
  EXPECT_EQ(service->error_text.get(), "That code has expired. Send a new one.");
  EXPECT_EQ(service->deletion_code_prompt.get(), 2);

  service->resendDeletionCode();
  loop.runPending();
  respond(200, Json{{"retry_after", 60}});
  EXPECT_FALSE(service->error_text.get());
  EXPECT_EQ(service->deletion_code_prompt.get(), 3);

  service->cancelDeletion();
  loop.runPending();
  EXPECT_FALSE(service->error_text.get());
  EXPECT_FALSE(service->is_deleting.get());
  EXPECT_TRUE(service->user.get());
  service->confirmDeletion("123456");
  loop.runPending();
  EXPECT_EQ(http.pendingCount(), 0u) << "no code is awaited any more";
}

TEST_F(DeletionTest, EmailSendFailureOtherThanSlowDownEndsTheDeletion) {
  signIn("person@example.com");
  startWithProviders({"password"});
  respond(503, Json::object());
  EXPECT_EQ(service->error_text.get(), kGenericText);
  EXPECT_EQ(service->deletion_code_prompt.get(), 0);
  EXPECT_FALSE(service->is_deleting.get());
}

TEST_F(DeletionTest, EmailAccountWithoutAnAddressCannotReauthenticate) {
  signIn();
  startWithProviders({"password"});
  loop.runPending();
  EXPECT_EQ(service->error_text.get(), kGenericText);
  EXPECT_TRUE(http.pendingCount() == 0);
}

}  // namespace
}  // namespace kv::backend
