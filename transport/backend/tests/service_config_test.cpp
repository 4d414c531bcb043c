/*
 * Checks how ServiceConfig builds every endpoint URL from its base fields, how appendingPath and
 * withWebScheme normalise URLs, how WebSocketFactoryQt reads a refused upgrade's HTTP status from
 * Qt's error text, and how platform::Published delivers values to subscribers. The URL tests
 * replace the base fields and then compare whole strings, so any change to joining, slash trimming
 * or scheme mapping shows up here. The Published tests use a small Owner struct because only the
 * owner type may call set().
 */
#include <gtest/gtest.h>

#include "platform/published.h"
#include "transport/backend/service_config.h"
#include "transport/backend/web_socket_qt.h"

namespace kv::backend {
namespace {

// Checks the built-in defaults. The values that vary by deployment are checked only by length.
TEST(ServiceConfig, DefaultsAreTheProductsOwn) {
  const ServiceConfig config;
  EXPECT_EQ(config.service_url, "wss://signal.kestrelvane.app");
  EXPECT_EQ(config.service_url.size(), 28u);
  EXPECT_EQ(config.web_api_key.size(), 39u);
  EXPECT_EQ(config.loopback_request_uri, "http://localhost");
  EXPECT_EQ(config.bundle_identifier, "com.quillbright.kestrelvane");
}

// The path is joined whether or not it has a leading slash. serviceURL and socketURL both start
// from service_url, but serviceURL swaps wss for https. The API key is appended as it stands, so
// "+", "/" and "=" reach the query unescaped.
TEST(ServiceConfig, UrlsOfEveryCall) {
  ServiceConfig config;
  config.service_url = "wss://host.test:8443/t/abc";
  config.identity_toolkit_url = "https://id.test/";
  config.secure_token_url = "https://token.test";
  config.web_api_key = "KEY+/=";
  EXPECT_EQ(config.serviceURL("v1/auth/email/send"), "https://host.test:8443/t/abc/v1/auth/email/send");
  EXPECT_EQ(config.serviceURL("/v1/app/update-policy"), "https://host.test:8443/t/abc/v1/app/update-policy");
  EXPECT_EQ(config.socketURL("v1/account"), "wss://host.test:8443/t/abc/v1/account");
  EXPECT_EQ(config.identityURL("signInWithCustomToken"), "https://id.test/v1/accounts:signInWithCustomToken?key=KEY+/=");
  EXPECT_EQ(config.secureTokenURL(), "https://token.test/v1/token?key=KEY+/=");
}

// The Google forms wrap the bare client id in fixed text. With the 45-character default, adding
// ".apps.googleusercontent.com" (27 characters) gives 72, the scheme prefix gives the same 72, and
// ":/oauth2redirect" brings the redirect URI to 88.
TEST(ServiceConfig, BrowserSignInEndpointsAndGoogleIdentifiers) {
  ServiceConfig config;
  EXPECT_EQ(config.apple_client_id, "thh.ctdyvkwqcgw.vhtwrk");
  EXPECT_EQ(config.google_client_id.size(), 45u);
  EXPECT_EQ(config.googleClientID().size(), 72u);
  EXPECT_EQ(config.googleCallbackScheme().size(), 72u);
  EXPECT_EQ(config.googleRedirectURI().size(), 88u);
  config.service_url = "wss://host.test/t/abc";
  config.apple_auth_url = "https://apple.test";
  config.google_auth_url = "https://accounts.test/";
  config.google_token_url = "https://oauth.test/";
  config.google_client_id = "123456789012-abc";
  EXPECT_EQ(config.appleAuthorizeURL(), "https://apple.test/auth/authorize");
  // The Apple redirect is built from service_url, not from apple_auth_url.
  EXPECT_EQ(config.appleRedirectURI(), "https://host.test/t/abc/v1/auth/apple/callback");
  EXPECT_EQ(config.googleClientID(), "123456789012-abc.apps.googleusercontent.com");
  EXPECT_EQ(config.googleCallbackScheme(), "com.googleusercontent.apps.123456789012-abc");
  EXPECT_EQ(config.googleRedirectURI(), "com.googleusercontent.apps.123456789012-abc:/oauth2redirect");
  EXPECT_EQ(config.googleAuthorizeURL(), "https://accounts.test/o/oauth2/v2/auth");
  EXPECT_EQ(config.googleTokenURL(), "https://oauth.test/token");
}

// The rows show that slashes at the join are collapsed to one, and that a query or fragment on the
// base is dropped before the path is added.
TEST(ServiceConfig, PathAppendingAndSchemes) {
  const struct {
    const char* base;
    const char* path;
    const char* joined;
  } rows[] = {
      {"wss://h", "v1/account", "wss://h/v1/account"},
      {"wss://h/", "v1/account", "wss://h/v1/account"},
      {"wss://h//", "/v1/account", "wss://h/v1/account"},
      {"wss://h/p?q=1#f", "v1", "wss://h/p/v1"},
  };
  for (const auto& row : rows) EXPECT_EQ(appendingPath(row.base, row.path), row.joined);
  EXPECT_EQ(withWebScheme("wss://h/x"), "https://h/x");
  EXPECT_EQ(withWebScheme("ws://h/x"), "http://h/x");
  EXPECT_EQ(withWebScheme("https://h"), "https://h");
  // Anything that is not ws or wss, including text with no scheme, passes through unchanged.
  EXPECT_EQ(withWebScheme("no scheme"), "no scheme");
}

// The status is read from Qt's "Unhandled http status code: N" text. Any other text, including an
// empty one, gives 0.
TEST(WebSocketFactoryQt, RefusedUpgradeStatusFromQtsErrorText) {
  EXPECT_EQ(WebSocketFactoryQt::refusedUpgradeStatus(
                "QWebSocketPrivate::processHandshake: Unhandled http status code: 410 (Gone)."),
            410);
  EXPECT_EQ(WebSocketFactoryQt::refusedUpgradeStatus("Unhandled http status code: 401 (Unauthorized)."), 401);
  EXPECT_EQ(WebSocketFactoryQt::refusedUpgradeStatus("Connection refused"), 0);
  EXPECT_EQ(WebSocketFactoryQt::refusedUpgradeStatus(""), 0);
}

struct Owner {
  platform::Published<int, Owner> value{0};
  void assign(int v) { value.set(v); }
};

// Equal values are delivered twice, so set() never suppresses repeats. Destroying the Subscription
// at the end of the block unsubscribes, so 2 is stored but not seen.
TEST(Published, EveryAssignmentReachesCurrentSubscribersOnly) {
  Owner owner;
  std::vector<int> seen;
  {
    auto subscription = owner.value.subscribe([&](int v) { seen.push_back(v); });
    owner.assign(1);
    owner.assign(1);
  }
  owner.assign(2);
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
  EXPECT_EQ(owner.value.get(), 2);
  EXPECT_EQ(owner.value.subscriberCount(), 0u);
}

// The first observer resets the second before the second runs. The second is therefore skipped
// within the same notification.
TEST(Published, ObserverMayUnsubscribeAnotherWhileNotified) {
  Owner owner;
  int second_calls = 0;
  platform::Subscription second;
  auto first = owner.value.subscribe([&](int) { second.reset(); });
  second = owner.value.subscribe([&](int) { ++second_calls; });
  owner.assign(5);
  EXPECT_EQ(second_calls, 0);
}

}  // namespace
}  // namespace kv::backend
