// The account's HTTP calls on their own: what each request carries, and how each answer or
// refusal comes back.

#include <gtest/gtest.h>

#include "platform/manual_run_loop.h"
#include "transport/backend/account_requests.h"
#include "transport/backend/email_code_error.h"
#include "transport/backend/fake_http_client.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using core::Json;
using signalling::TransportError;

// Builds AccountRequests on a manual loop and a fake HTTP client, with a config whose bundle
// identifier every identity request must carry.
class AccountRequestsTest : public ::testing::Test {
 protected:
  AccountRequestsTest() {
    config.service_url = "wss://service.test";
    config.identity_toolkit_url = "https://identity.test/";
    config.bundle_identifier = "app.bundle";
  }

  template <typename T>
  Completion<T> into(std::optional<Outcome<T>>& slot) {
    return [&slot](Outcome<T> outcome) { slot = std::move(outcome); };
  }
  std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
    // Gives the value of the first header with that name, or nothing.
    for (const auto& [key, value] : request.headers)
      if (key == name) return value;
    return std::nullopt;
  }

  platform::ManualRunLoop loop;
  FakeHttpClient http;
  ServiceConfig config;
  AccountRequests requests{{loop, http, config}};
};

TEST_F(AccountRequestsTest, IdentityRefusalsSplitIntoAuthenticationAndUnavailable) {
  struct Case {
    int status;
    bool authentication;
  };
  // Statuses 400 and 401 map to authentication, while 403, 500 and 0 map to some other kind. Each
  // round sends and answers one request, so only one is pending at a time.
  for (const Case c : {Case{400, true}, Case{401, true}, Case{403, false}, Case{500, false}, Case{0, false}}) {
    std::optional<Outcome<Json>> answer;
    requests.postIdentityJSON("https://identity.test/x", Json{{"a", 1}}, into(answer));
    ASSERT_EQ(http.pendingCount(), 1u);
    EXPECT_EQ(header(http.pendingRequest(), "X-Ios-Bundle-Identifier"), "app.bundle");
    // The answer arrives inside respond, with no loop run, and the message in the body does not
    // change the kind.
    http.respond(c.status, R"({"error":{"message":"NO"}})");
    ASSERT_TRUE(answer) << c.status;
    ASSERT_FALSE(answer->ok()) << c.status;
    const auto error = answer->errorAs<TransportError>();
    ASSERT_TRUE(error) << c.status;
    EXPECT_EQ(error->kind() == TransportError::authentication().kind(), c.authentication) << c.status;
  }
}

TEST_F(AccountRequestsTest, ASuccessAnswersWithTheBodyAsAnObjectOrAnEmptyOne) {
  std::optional<Outcome<Json>> object;
  requests.postForm("https://token.test/t", {{"grant_type", "refresh_token"}, {"refresh_token", "a b"}}, into(object));
  EXPECT_EQ(header(http.pendingRequest(), "Content-Type"), "application/x-www-form-urlencoded");
  // The form body keeps the pairs in order and encodes the space as %20.
  EXPECT_EQ(textOf(http.pendingRequest().body), "grant_type=refresh_token&refresh_token=a%20b");
  http.respond(200, R"({"id_token":"t"})");
  ASSERT_TRUE(object && object->ok());
  EXPECT_EQ(object->value(), (Json{{"id_token", "t"}}));

  std::optional<Outcome<Json>> not_json;
  requests.postServiceJSON("v1/ping", Json::object(), into(not_json));
  EXPECT_EQ(http.pendingRequest().url, config.serviceURL("v1/ping"));
  // A success whose body is not JSON still succeeds, with an empty object as its value.
  http.respond(204, "not json");
  ASSERT_TRUE(not_json && not_json->ok());
  EXPECT_EQ(not_json->value(), Json::object());
}

TEST_F(AccountRequestsTest, AServiceRefusalComesBackAsTheServicesOwnError) {
  std::optional<Outcome<Json>> answer;
  requests.postServiceJSON("v1/auth/email/send", Json{{"email", "a@b.test"}}, into(answer));
  // A refusal from the service path comes back as an EmailCodeError read from the body, not as a
  // TransportError.
  http.respond(429, R"({"error":"slow_down","retry_after":30})");
  ASSERT_TRUE(answer && !answer->ok());
  const auto refusal = answer->errorAs<EmailCodeError>();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code(), "slow_down");
  EXPECT_EQ(refusal->retry_after(), 30);
}

TEST_F(AccountRequestsTest, ABodyThatCannotBeWrittenFailsFromTheLoopWithoutARequest) {
  std::optional<Outcome<Json>> answer;
  // The name's bytes are not UTF-8, so the body cannot be written. No request is made, and the
  // failure waits for the loop.
  requests.postServiceJSON("v1/x", Json{{"name", std::string("\xff\xfe")}}, into(answer));
  EXPECT_EQ(http.pendingCount(), 0u);
  EXPECT_FALSE(answer);  // never from inside the call
  loop.runPending();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());
}

TEST_F(AccountRequestsTest, LookupListsTheProviderIdsInOrder) {
  std::optional<Outcome<std::vector<std::string>>> providers;
  requests.lookup("id-1", into(providers));
  EXPECT_EQ(http.pendingRequest().url, config.identityURL("lookup"));
  // Entries without providerId are skipped, and the rest keep their order.
  http.respond(200, R"({"users":[{"providerUserInfo":[{"providerId":"google.com"},{"x":1},{"providerId":"apple.com"}]}]})");
  ASSERT_TRUE(providers && providers->ok());
  EXPECT_EQ(providers->value(), (std::vector<std::string>{"google.com", "apple.com"}));

  std::optional<Outcome<std::vector<std::string>>> none;
  requests.lookup("id-1", into(none));
  // An empty users list is a success with no providers.
  http.respond(200, R"({"users":[]})");
  ASSERT_TRUE(none && none->ok());
  EXPECT_TRUE(none->value().empty());
}

TEST_F(AccountRequestsTest, AccountDeletionCarriesTheTokenAndAppleCode) {
  std::optional<Outcome<Done>> deleted;
  requests.deleteServiceAccount("id-9", std::string("apple-code"), into(deleted));
  const HttpRequest& request = http.pendingRequest();
  EXPECT_EQ(request.url, config.serviceURL("v1/account/delete"));
  EXPECT_EQ(header(request, "Authorization"), "Bearer id-9");
  // The body carries the Apple code, and the bundle identifier serves as the Apple client id.
  EXPECT_EQ(Json::parse(textOf(request.body)),
            (Json{{"apple_authorization_code", "apple-code"}, {"apple_client_id", "app.bundle"}}));
  // A 401 with no body still fails as a TransportError.
  http.respond(401);
  ASSERT_TRUE(deleted && !deleted->ok());
  EXPECT_TRUE(deleted->errorAs<TransportError>());
}

}  // namespace
}  // namespace kv::backend
