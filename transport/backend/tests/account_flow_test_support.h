/*
 * Builds an AccountService wired to fakes for HTTP, sockets, defaults, secrets, sign-in pages and
 * the native Apple request, all driven by a manual run loop, so flow tests can step through each
 * answer by hand. Tests call make() for a service, answer the pending HTTP request with respond(),
 * and inspect requests and page URLs through the static helpers. The plain fields after the fakes
 * steer make(): whether an Apple authorizer is present and how the random source answers. Every
 * service made here shares the fixture's fakes, and its random source captures this, so the
 * fixture must outlive each service.
 */
#pragma once

// The account service with fake network clients, a fake sign-in page and a fake native Apple
// request, for the tests of the browser sign-in flows and of account deletion.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/url_components.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"
#include "platform/web_auth_session_fake.h"
#include "transport/backend/account_service.h"
#include "transport/backend/fake_apple_id_authorizer.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"

namespace kv::backend::testing_support {

class AccountFlowTest : public ::testing::Test {
 public:  // the table rows of the tests act on the fixture
  // Each call builds a fresh service on the same fakes. with_apple_authorizer is read here, once,
  // while random_fails, fixed_random and next_random are read on every draw, so a test can change
  // them while the service lives.
  std::unique_ptr<AccountService> make() {
    ServiceConfig config;
    config.service_url = "wss://service.test";
    config.identity_toolkit_url = "https://identity.test/";
    config.secure_token_url = "https://token.test/";
    config.apple_auth_url = "https://apple.test/";
    config.google_auth_url = "https://accounts.test/";
    config.google_token_url = "https://oauth.test/";
    // The trailing empty braces leave the last context member at its default before the fields
    // below are set.
    AccountService::Context context{loop, defaults, secrets, http, sockets, config, {}};
    context.web_authenticator = &pages;
    context.apple_authorizer = with_apple_authorizer ? &apple : nullptr;
    // Answers count bytes: nothing when random_fails is set, count copies of fixed_random when
    // that is set, and otherwise a running sequence.
    context.random = [this](std::size_t count) -> std::optional<Bytes> {
      if (random_fails) return std::nullopt;
      if (fixed_random) return Bytes(count, *fixed_random);
      Bytes bytes(count);
      // The sequence carries on across draws and services: with next_random at 1, three bytes come
      // out as 48, 85 and 122, and a value past 255 wraps, so the seventh is 270 mod 256, which is
      // 14.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(next_random++ * 37 + 11);
      return bytes;
    };
    // The service made here is always a mac device named "Desk".
    return std::make_unique<AccountService>(AccountDevice::Kind::mac, "Desk", context);
  }

  // A sign-in answer with the three members adoption requires, plus a lifetime given as the text
  // "3600"; tests override the uid or the id token per case.
  static core::Json signInAnswer(const std::string& uid = "u1", const std::string& id_token = "id-1") {
    return core::Json{{"localId", uid}, {"idToken", id_token}, {"refreshToken", "refresh-1"}, {"expiresIn", "3600"}};
  }

  // The query items of a URL, decoded, in order.
  static std::vector<core::UrlQueryItem> itemsOf(const std::string& url) {
    // A URL that cannot be split, that has no query, or whose query fails to decode gives an empty
    // list rather than an error.
    const auto parts = core::UrlComponents::split(url);
    if (!parts || !parts->query) return {};
    return core::decodeQueryItems(*parts->query).value_or(std::vector<core::UrlQueryItem>{});
  }
  static std::string item(const std::string& url, const std::string& name) {
    for (const auto& i : itemsOf(url))
      if (i.name == name) return i.value.value_or("");
    return "<none>";
  }
  static std::string bodyOf(const HttpRequest& request) { return textOf(request.body); }
  static core::Json jsonOf(const HttpRequest& request) { return core::Json::parse(bodyOf(request)); }

  // Returns whether the fake had a request to answer. It then runs the loop so that work the
  // service posted after the answer has taken effect before the test checks.
  bool respond(int status, const core::Json& body) {
    const bool answered = http.respond(status, body.dump());
    loop.runPending();
    return answered;
  }

  platform::ManualRunLoop loop;
  platform::FakeDefaults defaults;
  platform::FakeSecretStore secrets;
  FakeHttpClient http;
  FakeWebSocketFactory sockets;
  platform::FakeWebAuthenticator pages;
  FakeAppleIDAuthorizer apple;
  // Read once by make(); false gives the service no Apple authorizer.
  bool with_apple_authorizer = true;
  bool random_fails = false;
  // When set, every draw is filled with this one byte.
  std::optional<std::uint8_t> fixed_random;
  int next_random = 1;
};

}  // namespace kv::backend::testing_support
