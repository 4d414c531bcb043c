// The identity-toolkit, secure-token and service REST calls against the stand-in: status
// rules, bodies, headers and the token refresh.

#include "transport/backend/tests/standin_test.h"
#include "transport/signalling/transport_error.h"

namespace kv::backend {
namespace {

using core::Json;
using signalling::TransportError;
using testing_support::StandInTest;

class IdentityCalls : public StandInTest {
 protected:
  // Runs `call` with a callback that stores its outcome, then pumps the loop until that callback
  // has fired. If pumping gives up first, the expectation fails and a "no answer" failure is
  // returned, so the test goes on and reports instead of reading an empty optional.
  template <typename T, typename Call>
  Outcome<T> await(Call call) {
    std::optional<Outcome<T>> result;
    call([&](Outcome<T> outcome) { result.emplace(std::move(outcome)); });
    EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
    return result ? std::move(*result) : Outcome<T>::failure(std::runtime_error("no answer"));
  }

  // Signs in, then asks for a valid ID token so later checks can compare request bodies and
  // headers with it. A failed call gives an empty string, which makes those comparisons fail
  // visibly.
  std::string signedInToken(AccountService& service) {
    signIn(service);
    auto token = await<std::string>([&](auto done) { service.validIDToken(done); });
    return token.ok() ? token.value() : std::string();
  }
};

// Reduces an outcome to its TransportError kind. It gives nullopt both on success and on a failure
// of another error type, so a table row can compare a single optional.
std::optional<TransportError::Kind> transportKind(const Outcome<Json>& outcome) {
  const auto error = outcome.errorAs<TransportError>();
  return error ? std::optional(error->kind()) : std::nullopt;
}

TEST_F(IdentityCalls, StatusRulesOfIdentityCalls) {
  // Each row scripts one answer for the custom-token sign-in and gives the expected error kind, or
  // none plus the body the call must return. 400 and 401 map to authentication, and 403 and 500
  // map to unavailable. A 200 whose body is not a JSON object, and a 204 with no body, both
  // succeed with an empty object.
  const struct {
    const char* name;
    Json answer;
    std::optional<TransportError::Kind> error;
    Json body;
  } rows[] = {
      {"401 with JSON error", {{"status", 401}, {"json", {{"error", {{"message", "INVALID"}}}}}},
       TransportError::Kind::authentication, nullptr},
      {"400", {{"status", 400}, {"raw", "bad"}}, TransportError::Kind::authentication, nullptr},
      {"500", {{"status", 500}, {"json", Json::object()}}, TransportError::Kind::unavailable, nullptr},
      {"403", {{"status", 403}, {"raw", ""}}, TransportError::Kind::unavailable, nullptr},
      {"200 with a non-JSON body", {{"status", 200}, {"raw", "<html>ok</html>"}}, std::nullopt, Json::object()},
      {"200 with an array", {{"status", 200}, {"json", Json::array({1})}}, std::nullopt, Json::object()},
      {"204", {{"status", 204}}, std::nullopt, Json::object()},
  };
  auto service = makeService();
  for (const auto& row : rows) {
    Json script = row.answer;
    // The rows carry only status and body, so the sign-in path is added to each script here before
    // it is handed to `standin`.
    script["path"] = "v1/accounts:signInWithCustomToken";
    standin.script(loop, tenant, script);
    const auto outcome = await<Json>([&](auto done) { service->signInWithCustomToken("token", done); });
    EXPECT_EQ(transportKind(outcome), row.error) << row.name;
    // The body is checked only for rows that expect success; failed rows are judged by their error
    // kind alone.
    if (!row.error) {
      ASSERT_TRUE(outcome.ok()) << row.name;
      EXPECT_EQ(outcome.value(), row.body) << row.name;
    }
  }
  // A service made after `config` is replaced by the unreachable one fails with a NetworkError, a
  // different type from the status-based TransportErrors above.
  config = standin.unreachableConfig();
  auto offline = makeService();
  const auto outcome = await<Json>([&](auto done) { offline->signInWithCustomToken("token", done); });
  EXPECT_TRUE(outcome.errorAs<NetworkError>());
}

TEST_F(IdentityCalls, IdpSignInSendsTheRequestUriAndSignsIn) {
  auto service = makeService();
  // The second argument is an empty string rather than nullopt; the display-name check below shows
  // that such a name is stored as no name.
  service->signInWithIdentityProvider("id_token=abc&providerId=google.com", std::string());
  // is_busy is already set when the call returns, before the loop has run any of its work.
  EXPECT_TRUE(service->is_busy.get());
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  ASSERT_TRUE(service->user.get()) << service->error_text->value_or("");
  EXPECT_FALSE(service->user.get()->display_name);  // an empty fallback name is no name
  const Json sent = standin.requests(loop, tenant, "v1/accounts:signInWithIdp");
  ASSERT_EQ(sent.size(), 1u);
  // The post body is forwarded verbatim, next to a fixed request URI and returnSecureToken set to
  // true.
  EXPECT_EQ(sent[0]["json"], (Json{{"postBody", "id_token=abc&providerId=google.com"},
                                   {"requestUri", "http://localhost"},
                                   {"returnSecureToken", true}}));
  EXPECT_EQ(sent[0]["headers"]["X-Ios-Bundle-Identifier"], "com.quillbright.kestrelvane");
  // A successful identity-provider sign-in also brings presence online.
  ASSERT_TRUE(pumpUntil([&] { return service->is_online.get(); }));
}

TEST_F(IdentityCalls, IdpAnswerWithoutTokensFailsAndKeepsTheSession) {
  auto service = makeService();
  signIn(*service);
  const AccountUser before = *service->user.get();
  // A 200 answer that has a localId but neither token must count as a failed sign-in: the generic
  // message is shown and the user saved before is left exactly as it was.
  standin.script(loop, tenant,
                 Json{{"path", "v1/accounts:signInWithIdp"}, {"status", 200}, {"json", {{"localId", "x"}}}});
  service->signInWithIdentityProvider("id_token=abc&providerId=apple.com", std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return !service->is_busy.get(); }));
  EXPECT_EQ(service->error_text.get(), "Sign-in failed. Try again.");
  EXPECT_EQ(service->user.get(), before);
}

TEST_F(IdentityCalls, LookupReducesTheAnswerToProviderIds) {
  // Only string providerId values inside each user's providerUserInfo array are kept, in order. An
  // empty users list, no users key, a providerUserInfo that is not an array, or a numeric
  // providerId contribute nothing.
  const struct {
    Json answer;
    std::vector<std::string> providers;
  } rows[] = {
      {{{"users", {{{"providerUserInfo", {{{"providerId", "google.com"}}, {{"providerId", "apple.com"}}}}}}}},
       {"google.com", "apple.com"}},
      {{{"users", Json::array()}}, {}},
      {{{"users", {{{"providerUserInfo", "none"}}}}}, {}},
      {{{"users", {{{"providerUserInfo", {{{"providerId", 5}}, {{"providerId", "password"}}}}}}}}, {"password"}},
      {Json::object(), {}},
  };
  auto service = makeService();
  for (const auto& row : rows) {
    standin.script(loop, tenant, Json{{"path", "v1/accounts:lookup"}, {"status", 200}, {"json", row.answer}});
    const auto outcome = await<std::vector<std::string>>([&](auto done) { service->lookup("id", done); });
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), row.providers) << row.answer.dump();
  }
  // The last lookup uses a real signed-in token; it must find only password, and its request must
  // carry that token as idToken.
  const std::string token = signedInToken(*service);
  const auto real = await<std::vector<std::string>>([&](auto done) { service->lookup(token, done); });
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real.value(), (std::vector<std::string>{"password"}));
  const Json sent = standin.requests(loop, tenant, "v1/accounts:lookup");
  EXPECT_EQ(sent.back()["json"], (Json{{"idToken", token}}));
}

TEST_F(IdentityCalls, DeleteCallsSendTheirBodiesAndHeaders) {
  auto service = makeService();
  const std::string token = signedInToken(*service);
  // One 200 answer is scripted for each of the two delete calls below.
  standin.script(loop, tenant, Json{{"path", "v1/account/delete"}, {"status", 200}, {"json", Json::object()}});
  standin.script(loop, tenant, Json{{"path", "v1/account/delete"}, {"status", 200}, {"json", Json::object()}});
  EXPECT_TRUE((await<Done>([&](auto done) { service->deleteServiceAccount(token, std::nullopt, done); })).ok());
  EXPECT_TRUE((await<Done>([&](auto done) { service->deleteServiceAccount(token, "apple-code", done); })).ok());
  const Json sent = standin.requests(loop, tenant, "v1/account/delete");
  ASSERT_EQ(sent.size(), 2u);
  // Without an authorization code the raw body is an empty JSON object. With one, the body names
  // the code and the client id, as the second request shows.
  EXPECT_EQ(sent[0]["body"], "{}");
  EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer " + token);
  EXPECT_EQ(sent[0]["headers"]["X-Ios-Bundle-Identifier"], "com.quillbright.kestrelvane");
  EXPECT_EQ(sent[1]["json"], (Json{{"apple_authorization_code", "apple-code"},
                                   {"apple_client_id", "com.quillbright.kestrelvane"}}));

  // A 401 from the delete endpoint surfaces as an authentication TransportError, just as it does
  // for the identity calls.
  standin.script(loop, tenant, Json{{"path", "v1/account/delete"}, {"status", 401}, {"json", Json::object()}});
  const auto refused = await<Done>([&](auto done) { service->deleteServiceAccount(token, std::nullopt, done); });
  ASSERT_TRUE(refused.errorAs<TransportError>());
  EXPECT_EQ(refused.errorAs<TransportError>()->kind(), TransportError::Kind::authentication);

  // deleteIdentity posts to a different path, with the ID token as its only field.
  EXPECT_TRUE((await<Done>([&](auto done) { service->deleteIdentity(token, done); })).ok());
  EXPECT_EQ(standin.requests(loop, tenant, "v1/accounts:delete")[0]["json"], (Json{{"idToken", token}}));
}

TEST_F(IdentityCalls, FormBodyEncodesPlusAndSpace) {
  auto service = makeService();
  standin.script(loop, tenant, Json{{"path", "v1/token"}, {"status", 200}, {"json", Json::object()}});
  (void)await<Json>([&](auto done) {
    // The refresh token holds the characters form encoding must escape. Plus, space, equals and
    // ampersand become percent escapes, while the slash stays as it is; the expected body below
    // shows each.
    service->postForm(config.secureTokenURL(), {{"grant_type", "refresh_token"}, {"refresh_token", "a+b c/d=e&f"}}, done);
  });
  const Json sent = standin.requests(loop, tenant, "v1/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], "grant_type=refresh_token&refresh_token=a%2Bb%20c/d%3De%26f");
  EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  // The web API key travels as the key query parameter, never inside the form body.
  EXPECT_EQ(sent[0]["query"], (Json{{"key", config.web_api_key}}));
}

TEST_F(IdentityCalls, RefreshLifetimesAndRefusals) {
  // The stored expiry is now plus expires_in less 120 seconds, so 3600 gives 3480 and 60 gives
  // -60. A numeric 3600 counts like the string. An absent, infinite, NaN or hex value falls back
  // to 3600, giving 3480. A missing id or refresh token fails the call and leaves expiry and user
  // as they were.
  const struct {
    const char* name;
    Json answer;
    bool ok;
    double lifetime;
  } rows[] = {
      {"3600", {{"id_token", "a"}, {"refresh_token", "r"}, {"expires_in", "3600"}}, true, 3480},
      {"60 gives a token already stale", {{"id_token", "a"}, {"refresh_token", "r"}, {"expires_in", "60"}}, true, -60},
      {"absent", {{"id_token", "a"}, {"refresh_token", "r"}}, true, 3480},
      {"a JSON number", {{"id_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600}}, true, 3480},
      {"inf", {{"id_token", "a"}, {"refresh_token", "r"}, {"expires_in", "inf"}}, true, 3480},
      {"nan", {{"id_token", "a"}, {"refresh_token", "r"}, {"expires_in", "nan"}}, true, 3480},
      {"hex", {{"id_token", "a"}, {"refresh_token", "r"}, {"expires_in", "0x100"}}, true, 3480},
      {"no refresh token", {{"id_token", "a"}}, false, 0},
      {"no id token", {{"refresh_token", "r"}}, false, 0},
  };
  auto service = makeService();
  signIn(*service);
  for (const auto& row : rows) {
    loop.advance(4000);  // the current token has expired
    standin.script(loop, tenant, Json{{"path", "v1/token"}, {"status", 200}, {"json", row.answer}});
    // Recorded so that a refused refresh can be shown to leave the expiry untouched.
    const auto before = service->id_token_expiry();
    const auto outcome = await<std::string>([&](auto done) { service->validIDToken(done); });
    EXPECT_EQ(outcome.ok(), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(*service->id_token_expiry(), loop.now().adding(row.lifetime)) << row.name;
    } else {
      EXPECT_EQ(service->id_token_expiry(), before) << row.name;
      EXPECT_TRUE(service->user.get()) << row.name;
    }
  }
  // A lifetime of -60 s means the next call refreshes again.
  standin.script(loop, tenant, Json{{"path", "v1/token"}, {"status", 200},
                                    {"json", {{"id_token", "b"}, {"refresh_token", "r"}, {"expires_in", "60"}}}});
  loop.advance(4000);
  (void)await<std::string>([&](auto done) { service->validIDToken(done); });
  // Counted after the first refresh, so the next call's extra request is measured on its own.
  const auto count = standin.requests(loop, tenant, "v1/token").size();
  (void)await<std::string>([&](auto done) { service->validIDToken(done); });
  EXPECT_EQ(standin.requests(loop, tenant, "v1/token").size(), count + 1);
}

TEST_F(IdentityCalls, ConcurrentCallersShareOneRefreshRequest) {
  {
    // This service ends with the block, so the next one starts only from what it saved, as after a
    // relaunch.
    auto first = makeService();
    signIn(*first);
  }
  auto service = makeService();  // no ID token after a relaunch; presence asks for one too
  std::vector<std::string> tokens;
  // All three callers ask before the loop runs. A single v1/token request must serve them all, and
  // each must receive the same non-empty token.
  for (int i = 0; i < 3; ++i)
    service->validIDToken([&](Outcome<std::string> outcome) { tokens.push_back(outcome.ok() ? outcome.value() : ""); });
  ASSERT_TRUE(pumpUntil([&] { return tokens.size() == 3 && service->is_online.get(); }));
  EXPECT_EQ(standin.requests(loop, tenant, "v1/token").size(), 1u);
  EXPECT_FALSE(tokens[0].empty());
  EXPECT_EQ(tokens[1], tokens[0]);
  EXPECT_EQ(tokens[2], tokens[0]);
}

}  // namespace
}  // namespace kv::backend
