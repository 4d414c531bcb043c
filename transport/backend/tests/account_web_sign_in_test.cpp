// Apple and Google sign-in through the fake sign-in page: the authorization URLs, the callback
// handling, every failure and the texts it shows, the native Apple request, and the post bodies.

#include <regex>

#include "transport/backend/sign_in_values.h"
#include "transport/backend/tests/account_flow_test_support.h"

namespace kv::backend {
namespace {

using core::Json;

// Each test gets a service from the support class's make(); loops call make() again so every row
// starts with its own service.
class WebSignInTest : public testing_support::AccountFlowTest {
 protected:
  void SetUp() override { service = make(); }

  // Starts Apple's browser flow and returns the authorization URL the page shows.
  std::string startApple() {
    service->signInWithAppleWeb();
    // Pending loop tasks run so the page has been started before its URL is read.
    loop.runPending();
    // Returns an empty string when no page started, so rows where the page refuses to start can
    // still look up items on the result.
    return pages.started().empty() ? std::string() : pages.started().back().url;
  }
  // Same as startApple, for Google's flow.
  std::string startGoogle() {
    service->signInWithGoogle();
    loop.runPending();
    return pages.started().empty() ? std::string() : pages.started().back().url;
  }

  // Reassigned by make() inside loops, dropping the previous row's service.
  std::unique_ptr<AccountService> service;
};

// Keeps the names in order, so tests compare the sequence of query items and not just their set.
std::vector<std::string> namesOf(const std::vector<core::UrlQueryItem>& items) {
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  return names;
}

TEST_F(WebSignInTest, AppleAuthorizationUrlCarriesItsSevenItemsInOrder) {
  const std::string url = startApple();
  // rfind at position 0 matches only a prefix, so this checks the URL starts with the
  // authorization endpoint.
  ASSERT_EQ(url.rfind("https://apple.test/auth/authorize?", 0), 0u) << url;
  EXPECT_EQ(pages.started().back().callback_scheme, "kestrelvane-signin");
  const auto items = itemsOf(url);
  EXPECT_EQ(namesOf(items), (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "response_mode",
                                                      "scope", "nonce", "state"}));
  EXPECT_EQ(item(url, "client_id"), "thh.ctdyvkwqcgw.vhtwrk");
  EXPECT_EQ(item(url, "redirect_uri"), "https://service.test/v1/auth/apple/callback");
  EXPECT_EQ(item(url, "response_type"), "code id_token");
  EXPECT_EQ(item(url, "response_mode"), "form_post");
  EXPECT_EQ(item(url, "scope"), "name email");
  // The URL carries a 64-hex-digit digest of the nonce. The raw nonce goes only into the later
  // post body, as the next test checks by hashing it.
  EXPECT_TRUE(std::regex_match(item(url, "nonce"), std::regex("[0-9a-f]{64}"))) << item(url, "nonce");
  EXPECT_TRUE(std::regex_match(item(url, "state"), std::regex("[A-Za-z0-9_-]{22}"))) << item(url, "state");
}

TEST_F(WebSignInTest, AppleCallbackSignsInWithTheRawNonceOfTheHashAndTheNameFromUser) {
  const std::string url = startApple();
  // The callback echoes the state that was sent, so it is accepted. The user item is JSON text
  // percent-encoded into the query.
  ASSERT_TRUE(pages.callBack("kestrelvane-signin://apple?" +
                             core::encodeQueryItems({{"id_token", "apple.jwt.1"},
                                                     {"state", item(url, "state")},
                                                     {"user", R"({"name":{"firstName":"Ada","lastName":"Lovelace"}})"}})));
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  const HttpRequest& request = http.pendingRequest();
  EXPECT_EQ(request.url, "https://identity.test/v1/accounts:signInWithIdp?key=" + std::string(ServiceConfig::kDefaultWebAPIKey));
  const Json body = jsonOf(request);
  const std::string post_body = body["postBody"];
  // Prefixing "x:?" lets the URL item parser read a form body as if it were a query.
  const std::string raw_nonce = item("x:?" + post_body, "nonce");
  EXPECT_EQ(raw_nonce.size(), 43u);
  // The raw nonce is 43 characters, and its SHA-256 in hex must equal the nonce that went out in
  // the authorization URL.
  EXPECT_EQ(sha256Hex(raw_nonce), item(url, "nonce"));
  EXPECT_EQ(item("x:?" + post_body, "id_token"), "apple.jwt.1");
  EXPECT_EQ(item("x:?" + post_body, "providerId"), "apple.com");
  EXPECT_EQ(body["requestUri"], "http://localhost");
  EXPECT_EQ(body["returnSecureToken"], true);
  // Busy stays set while the identity-toolkit request is pending and clears once it is answered.
  EXPECT_TRUE(service->is_busy.get());
  respond(200, signInAnswer());
  ASSERT_TRUE(service->user.get());
  // First and last names are joined with a space.
  EXPECT_EQ(service->user.get()->display_name, "Ada Lovelace");
  EXPECT_FALSE(service->error_text.get());
  EXPECT_FALSE(service->is_busy.get());
}

// A name is taken only when user parses to an object holding a name object whose present fields
// are strings. One non-string field drops the whole name, and an empty name object gives none.
TEST_F(WebSignInTest, TheNameComesOnlyFromAWellFormedUserItem) {
  struct Case {
    const char* label;
    std::optional<std::string> user;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"first name only", R"({"name":{"firstName":"Ada"}})", "Ada"},
      {"last name only", R"({"name":{"lastName":"Lovelace"}})", "Lovelace"},
      {"no user item", std::nullopt, std::nullopt},
      {"not JSON", "{nope", std::nullopt},
      {"not an object", R"(["Ada"])", std::nullopt},
      {"name with a number", R"({"name":{"firstName":"Ada","lastName":7}})", std::nullopt},
      {"empty names", R"({"name":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service = make();
    const std::string url = startApple();
    std::vector<core::UrlQueryItem> items{{"id_token", "t"}, {"state", item(url, "state")}};
    if (c.user) items.push_back({"user", *c.user});
    ASSERT_TRUE(pages.callBack("kestrelvane-signin://apple?" + core::encodeQueryItems(items)));
    loop.runPending();
    respond(200, signInAnswer());
    ASSERT_TRUE(service->user.get());
    EXPECT_EQ(service->user.get()->display_name, c.name);
    // Signing out clears the user before the next row.
    service->signOut();
  }
}

// How a failure row ends the flow: the page's own ending, or a callback URL built from the
// state that was sent.
struct FailureRow {
  const char* label;
  bool refuse_start;
  // cancel and fail drive the page's own endings, and not_shown makes the page fail to appear.
  // callback sends a URL built from callback_query.
  enum { cancel, fail, callback, not_shown } ending;
  std::string callback_query;  // "{state}" stands for the state that was sent
  // The expected error text; nothing means the flow ends silently.
  std::optional<std::string> text;
};

// Replaces only the first "{state}", which is seven characters long, with the state sent in the
// authorization URL. A query without it comes back unchanged.
std::string withState(std::string query, const std::string& state) {
  const auto at = query.find("{state}");
  if (at != std::string::npos) query.replace(at, 7, state);
  return query;
}

TEST_F(WebSignInTest, AppleFailuresShowTheirTextsAndSendNothing) {
  // A closed page and a user_cancelled_authorize callback both end without text. A refused or
  // never-shown page says it could not open. Every other bad callback gives the generic Apple
  // text, including a missing or different state, a missing id_token or an undecodable %zz escape.
  const FailureRow rows[] = {
      {"user closes the page", false, FailureRow::cancel, "", std::nullopt},
      {"callback reports the user cancelled", false, FailureRow::callback,
       "error=user_cancelled_authorize&state={state}", std::nullopt},
      {"page cannot open", true, FailureRow::cancel, "", "Apple sign-in could not open."},
      {"page started but never shown", false, FailureRow::not_shown, "", "Apple sign-in could not open."},
      {"state missing", false, FailureRow::callback, "id_token=t", "Apple sign-in failed. Try again."},
      {"state different", false, FailureRow::callback, "id_token=t&state=other", "Apple sign-in failed. Try again."},
      {"no id_token", false, FailureRow::callback, "state={state}", "Apple sign-in failed. Try again."},
      {"another callback error", false, FailureRow::callback, "error=invalid_request&state={state}",
       "Apple sign-in failed. Try again."},
      {"callback URL that does not parse", false, FailureRow::callback, "id_token=t&state={state}%zz",
       "Apple sign-in failed. Try again."},
      {"any other page error", false, FailureRow::fail, "", "Apple sign-in failed. Try again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    service = make();
    pages.refuse_start = row.refuse_start;
    const std::string url = startApple();
    if (row.ending == FailureRow::cancel) pages.cancel();
    if (row.ending == FailureRow::fail) pages.fail();
    if (row.ending == FailureRow::not_shown) pages.failToShow();
    if (row.ending == FailureRow::callback)
      pages.callBack("kestrelvane-signin://apple?" + withState(row.callback_query, item(url, "state")));
    loop.runPending();
    // Whatever the ending, no request may be pending, busy must be cleared and no user may be set.
    EXPECT_EQ(service->error_text.get(), row.text);
    EXPECT_EQ(http.pendingCount(), 0u);
    EXPECT_FALSE(service->is_busy.get());
    EXPECT_FALSE(service->user.get());
  }
}

TEST_F(WebSignInTest, AppleIdentityToolkitRefusalIsTheGenericSignInText) {
  const std::string url = startApple();
  pages.callBack("kestrelvane-signin://apple?id_token=t&state=" + item(url, "state"));
  loop.runPending();
  // A 400 from the identity toolkit after a good callback shows the generic sign-in text, not the
  // Apple one.
  respond(400, Json{{"error", {{"message", "INVALID_IDP_RESPONSE"}}}});
  EXPECT_EQ(service->error_text.get(), "Sign-in failed. Try again.");
  EXPECT_FALSE(service->is_busy.get());
  EXPECT_FALSE(service->user.get());
}

// Google's flow sends a code challenge in place of state and nonce.
TEST_F(WebSignInTest, GoogleAuthorizationUrlCarriesItsItemsInOrderWithoutStateOrNonce) {
  const std::string url = startGoogle();
  ASSERT_EQ(url.rfind("https://accounts.test/o/oauth2/v2/auth?", 0), 0u) << url;
  const std::string core_id(ServiceConfig::kDefaultGoogleClientID);
  // The callback scheme is the reversed client domain built from the core client ID.
  EXPECT_EQ(pages.started().back().callback_scheme, "com.googleusercontent.apps." + core_id);
  EXPECT_EQ(namesOf(itemsOf(url)), (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                             "code_challenge", "code_challenge_method", "prompt"}));
  EXPECT_EQ(item(url, "client_id"), core_id + ".apps.googleusercontent.com");
  // 72 is the 45-character core ID plus the 27 characters of ".apps.googleusercontent.com".
  // Likewise 88 is the 27-character scheme prefix, the 45-character ID and the 16 characters of
  // ":/oauth2redirect".
  EXPECT_EQ(item(url, "client_id").size(), 72u);
  EXPECT_EQ(item(url, "redirect_uri"), "com.googleusercontent.apps." + core_id + ":/oauth2redirect");
  EXPECT_EQ(item(url, "redirect_uri").size(), 88u);
  EXPECT_EQ(item(url, "response_type"), "code");
  EXPECT_EQ(item(url, "scope"), "openid email profile");
  // 43 characters is a 32-byte digest in base64url without padding.
  EXPECT_EQ(item(url, "code_challenge").size(), 43u);
  EXPECT_EQ(item(url, "code_challenge_method"), "S256");
  EXPECT_EQ(item(url, "prompt"), "select_account");
}

TEST(Pkce, ChallengeOfTheWorkedExampleOfRfc7636) {
  // A known verifier and challenge pair pins pkceChallenge to the S256 transform the URL
  // announces.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(WebSignInTest, GoogleExchangesTheCodeWithTheVerifierOfTheChallengeAndSignsIn) {
  const std::string url = startGoogle();
  // The code arrives percent-encoded as 4%2F0Ab and must be sent decoded as 4/0Ab.
  ASSERT_TRUE(pages.callBack(item(url, "redirect_uri") + "?code=4%2F0Ab&scope=email"));
  loop.runPending();
  EXPECT_TRUE(service->is_busy.get());
  ASSERT_EQ(http.pendingCount(), 1u);
  const HttpRequest& token_request = http.pendingRequest();
  EXPECT_EQ(token_request.url, "https://oauth.test/token");
  const std::string form = bodyOf(token_request);
  EXPECT_EQ(item("x:?" + form, "code"), "4/0Ab");
  EXPECT_EQ(item("x:?" + form, "client_id"), item(url, "client_id"));
  EXPECT_EQ(item("x:?" + form, "redirect_uri"), item(url, "redirect_uri"));
  EXPECT_EQ(item("x:?" + form, "grant_type"), "authorization_code");
  const std::string verifier = item("x:?" + form, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  // The verifier in the token form must hash to the challenge that went out in the URL, so both
  // come from the same flow.
  EXPECT_EQ(pkceChallenge(verifier), item(url, "code_challenge"));
  respond(200, Json{{"id_token", "google.jwt"}, {"access_token", "a"}});
  // The token answer's id_token then goes to the identity toolkit with the google.com provider as
  // a second request.
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(jsonOf(http.pendingRequest())["postBody"], "id_token=google.jwt&providerId=google.com");
  respond(200, signInAnswer("g1"));
  ASSERT_TRUE(service->user.get());
  EXPECT_EQ(service->user.get()->uid, "g1");
  EXPECT_FALSE(service->is_busy.get());
}

TEST_F(WebSignInTest, GoogleFailuresShowTheirTexts) {
  struct Row {
    const char* label;
    bool refuse_start;
    std::optional<std::string> callback_query;  // nothing: the page is closed
    std::optional<int> token_status;            // the token endpoint's answer; 0: no connection
    Json token_answer;
    std::optional<std::string> text;
    bool never_shown = false;  // the page started but never showed (instead of the callback)
  };
  const Json good{{"id_token", "g"}};
  // Closing the page gives no text, and a page that cannot open or never shows says so. A missing
  // or empty code gives the generic Google text, and so do a refused or failing token request, a
  // lost connection and an answer without a string id_token.
  const Row rows[] = {
      {"user closes the page", false, std::nullopt, std::nullopt, {}, std::nullopt},
      {"page cannot open", true, std::nullopt, std::nullopt, {}, "Google sign-in could not open."},
      {"page started but never shown", false, std::nullopt, std::nullopt, {}, "Google sign-in could not open.", true},
      {"access denied, no code", false, "error=access_denied", std::nullopt, {}, "Google sign-in failed. Try again."},
      {"empty code", false, "code=", std::nullopt, {}, "Google sign-in failed. Try again."},
      {"code without value", false, "code", std::nullopt, {}, "Google sign-in failed. Try again."},
      {"token refused 400", false, "code=c", 400, Json::object(), "Google sign-in failed. Try again."},
      {"token refused 401", false, "code=c", 401, Json::object(), "Google sign-in failed. Try again."},
      {"token endpoint failing", false, "code=c", 503, Json::object(), "Google sign-in failed. Try again."},
      {"no connection", false, "code=c", 0, Json::object(), "Google sign-in failed. Try again."},
      {"answer without id_token", false, "code=c", 200, Json{{"access_token", "a"}}, "Google sign-in failed. Try again."},
      {"id_token not a string", false, "code=c", 200, Json{{"id_token", 5}}, "Google sign-in failed. Try again."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    service = make();
    pages.refuse_start = row.refuse_start;
    const std::string url = startGoogle();
    if (row.never_shown) pages.failToShow();
    else if (row.callback_query) pages.callBack(item(url, "redirect_uri") + "?" + *row.callback_query);
    else pages.cancel();
    loop.runPending();
    // Only rows that reach the token request answer it, and status 0 fails the request as a lost
    // connection.
    if (row.token_status) {
      ASSERT_EQ(http.pendingCount(), 1u);
      if (*row.token_status == 0) http.fail();
      else http.respond(*row.token_status, row.token_answer.dump());
      loop.runPending();
    }
    EXPECT_EQ(service->error_text.get(), row.text);
    EXPECT_EQ(http.pendingCount(), 0u) << "no identity-toolkit sign-in follows";
    EXPECT_FALSE(service->is_busy.get());
  }
  // After a refused token request a new attempt starts.
  pages.refuse_start = false;
  // The started count must grow by one, so the earlier failed flow does not block a new page.
  const auto before = pages.started().size();
  startGoogle();
  EXPECT_EQ(pages.started().size(), before + 1);
}

// Items named code without a value are skipped. The first one with a value is sent, and any later
// ones are ignored.
TEST_F(WebSignInTest, GoogleTakesTheFirstCodeItemThatHasAValue) {
  const std::pair<const char*, const char*> rows[] = {
      {"code&code=C2", "C2"},
      {"code&scope=email&code=C3&code=C4", "C3"},
      {"code=C1&code=C2", "C1"},
  };
  for (const auto& [query, code] : rows) {
    SCOPED_TRACE(query);
    service = make();
    const std::string url = startGoogle();
    ASSERT_TRUE(pages.callBack(item(url, "redirect_uri") + "?" + query));
    loop.runPending();
    ASSERT_EQ(http.pendingCount(), 1u) << service->error_text->value_or("");
    EXPECT_EQ(item("x:?" + bodyOf(http.pendingRequest()), "code"), code);
    // Failing the token request ends the flow before the next row replaces the service.
    http.fail();
    loop.runPending();
  }
}

TEST_F(WebSignInTest, GoogleIdentityToolkitRefusalIsTheGenericSignInText) {
  const std::string url = startGoogle();
  pages.callBack(item(url, "redirect_uri") + "?code=c");
  loop.runPending();
  respond(200, Json{{"id_token", "g"}});
  // The token answer succeeds, then the identity toolkit's 500 shows the generic sign-in text
  // rather than the Google one.
  respond(500, Json::object());
  EXPECT_EQ(service->error_text.get(), "Sign-in failed. Try again.");
  EXPECT_FALSE(service->is_busy.get());
}

// Starting Google while Apple's page waits opens a second page and ends the Apple flow with no
// text. The Google callback still leads to its token request.
TEST_F(WebSignInTest, AnotherFlowReplacesTheWaitingPageSilently) {
  startApple();
  const std::string google = startGoogle();
  EXPECT_EQ(pages.started().size(), 2u);
  EXPECT_FALSE(service->error_text.get()) << "the replaced Apple flow ends as a cancel";
  pages.callBack(item(google, "redirect_uri") + "?code=c");
  loop.runPending();
  EXPECT_EQ(http.pendingCount(), 1u);
}

TEST_F(WebSignInTest, WithoutASignInPageTheFlowsCannotOpen) {
  // Without an authenticator, each flow reports its own could-not-open text.
  service->setWebAuthenticator(nullptr);
  startApple();
  EXPECT_EQ(service->error_text.get(), "Apple sign-in could not open.");
  startGoogle();
  EXPECT_EQ(service->error_text.get(), "Google sign-in could not open.");
}

TEST_F(WebSignInTest, FailingRandomSourceFallsBackToUuidBytes) {
  // Set before make() so the new service uses the failing source.
  random_fails = true;
  service = make();
  const std::string url = startApple();
  // 36 bytes of a UUID's text in base64url.
  EXPECT_EQ(item(url, "state").size(), 48u);
  EXPECT_TRUE(std::regex_match(item(url, "nonce"), std::regex("[0-9a-f]{64}")));
  AppleIDRequest request;
  service->prepareAppleRequest(request);
  ASSERT_TRUE(request.nonce);
  EXPECT_EQ(request.nonce->size(), 64u);
}

// --- Native Apple request ----------------------------------------------------------------

AppleAuthorization credential(std::optional<std::string> token, std::optional<std::string> given = std::nullopt,
                              std::optional<std::string> family = std::nullopt) {
  // Builds an Apple authorization with the token as bytes when given, plus optional name parts.
  // With no token, identity_token stays unset.
  AppleIDCredential c;
  if (token) c.identity_token = bytesOf(*token);
  c.given_name = std::move(given);
  c.family_name = std::move(family);
  return AppleAuthorization{c};
}

TEST_F(WebSignInTest, NativeRequestAsksForNameAndEmailWithTheHashedNonce) {
  AppleIDRequest request;
  service->prepareAppleRequest(request);
  // The native request asks for full name, then email, and carries the hashed nonce. The raw
  // nonce, 44 characters here, comes back in the post body.
  EXPECT_EQ(request.requested_scopes, (std::vector<AppleIDScope>{AppleIDScope::full_name, AppleIDScope::email}));
  ASSERT_TRUE(request.nonce);
  EXPECT_TRUE(std::regex_match(*request.nonce, std::regex("[0-9a-f]{64}")));
  // Only a given name is supplied, so the display name is that name alone.
  service->completeApple(credential("native.jwt", "Ada", std::nullopt));
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  const std::string post_body = jsonOf(http.pendingRequest())["postBody"];
  const std::string raw_nonce = item("x:?" + post_body, "nonce");
  EXPECT_EQ(raw_nonce.size(), 44u);
  EXPECT_EQ(sha256Hex(raw_nonce), *request.nonce);
  respond(200, signInAnswer());
  ASSERT_TRUE(service->user.get());
  EXPECT_EQ(service->user.get()->display_name, "Ada");
}

TEST_F(WebSignInTest, NativeFailuresShowTheirTexts) {
  struct Row {
    const char* label;
    bool prepared;
    AppleAuthorizationResult result;
    std::optional<std::string> text;
  };
  // Only kCanceled is silent, and any other error code gives the generic Apple text. A missing
  // credential, a missing or non-UTF-8 token, or completion without prepareAppleRequest each give
  // the no-identity-token text, and nothing is sent.
  const Row rows[] = {
      {"cancelled", true, AppleAuthorizationError(AppleAuthorizationError::kCanceled), std::nullopt},
      {"another error", true, AppleAuthorizationError(1000), "Apple sign-in failed. Try again."},
      {"not an Apple ID credential", true, AppleAuthorization{std::nullopt}, "Apple sign-in returned no identity token."},
      {"no token", true, credential(std::nullopt), "Apple sign-in returned no identity token."},
      {"token not UTF-8", true, credential(std::string("\xff\xfe", 2)), "Apple sign-in returned no identity token."},
      {"no stored nonce", false, credential("t"), "Apple sign-in returned no identity token."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    service = make();
    AppleIDRequest request;
    if (row.prepared) service->prepareAppleRequest(request);
    service->completeApple(row.result);
    loop.runPending();
    EXPECT_EQ(service->error_text.get(), row.text);
    EXPECT_EQ(http.pendingCount(), 0u);
  }
  service = make();
  AppleIDRequest request;
  service->prepareAppleRequest(request);
  service->completeApple(credential("t"));
  loop.runPending();
  // A 401 from the identity toolkit on the native path also shows the generic sign-in text.
  respond(401, Json::object());
  EXPECT_EQ(service->error_text.get(), "Sign-in failed. Try again.");
}

TEST_F(WebSignInTest, PostBodiesPercentEncodeANonceWithPlusAndSlash) {
  // 0xFB 0xEF 0xBE in base64 is "++++", 0xFF 0xFF 0xFF is "////".
  fixed_random = 0xFB;
  // fixed_random is set before make(), so the new service draws the fixed bytes.
  service = make();
  AppleIDRequest request;
  service->prepareAppleRequest(request);
  service->completeApple(credential("tok+en/1"));
  loop.runPending();
  ASSERT_EQ(http.pendingCount(), 1u);
  const std::string post_body = jsonOf(http.pendingRequest())["postBody"];
  // No raw '+' may reach the body, since form decoding reads it as a space. The decoded nonce and
  // token keep their '+' and '/'.
  EXPECT_EQ(post_body.find('+'), std::string::npos) << post_body;
  const std::string nonce = item("x:?" + post_body, "nonce");
  EXPECT_NE(nonce.find('+'), std::string::npos);
  EXPECT_NE(nonce.find('/'), std::string::npos);
  EXPECT_EQ(sha256Hex(nonce), *request.nonce);
  EXPECT_EQ(item("x:?" + post_body, "id_token"), "tok+en/1");
  // applePostBody escapes '+' as %2B and '=' as %3D but leaves '/', and orders id_token,
  // providerId, then nonce.
  EXPECT_EQ(applePostBody("a+b/c=", "n+/="), "id_token=a%2Bb/c%3D&providerId=apple.com&nonce=n%2B/%3D");
}

TEST(QueryItemValue, FirstItemOfTheNameOrNothing) {
  // queryItemValue looks only at the first item of the name, so a first item without a value
  // yields nothing even when a later one has it. Values are percent-decoded, %20 to a space.
  EXPECT_EQ(AccountService::queryItemValue("code", "s:/r?code=1&code=2"), "1");
  EXPECT_EQ(AccountService::queryItemValue("code", "s:/r?code&code=2"), std::nullopt);
  EXPECT_EQ(AccountService::queryItemValue("code", "s:/r?other=1"), std::nullopt);
  EXPECT_EQ(AccountService::queryItemValue("code", "s:/r"), std::nullopt);
  EXPECT_EQ(AccountService::queryItemValue("code", "s:/r?code=a%20b"), "a b");
}

TEST(JsonDictionary, ObjectsOnly) {
  // jsonDictionary accepts only text that parses to a JSON object; an array, broken text or empty
  // text gives nothing.
  EXPECT_TRUE(AccountService::jsonDictionary(R"({"a":1})"));
  EXPECT_FALSE(AccountService::jsonDictionary("[1]"));
  EXPECT_FALSE(AccountService::jsonDictionary("{"));
  EXPECT_FALSE(AccountService::jsonDictionary(""));
}

TEST(JsonDictionary, TheCallbacksUserItemIsRefusedWhenNestedTooDeep) {
  // The "user" item of the callback comes from the network: nesting past the JSON depth limit
  // must not reach whoever walks the value.
  const auto nested = [](std::size_t depth) {
    // Builds {"a": followed by depth opening and closing brackets, so depth sets the nesting. 10
    // levels pass and 100,000 are refused.
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(AccountService::jsonDictionary(nested(10)));
  EXPECT_FALSE(AccountService::jsonDictionary(nested(100'000)));
}

}  // namespace
}  // namespace kv::backend
