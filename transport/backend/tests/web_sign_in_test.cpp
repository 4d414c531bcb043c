// Apple's and Google's sign-ins on their own, through their hooks: what reaches the sign-in, what
// the interface is told, and the one page they share.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/url_components.h"
#include "platform/manual_run_loop.h"
#include "platform/web_auth_session_fake.h"
#include "transport/backend/account_web_sign_in.h"
#include "transport/backend/fake_http_client.h"

namespace kv::backend {
namespace {

class WebSignInPartTest : public ::testing::Test {
 protected:
  WebSignInPartTest() {
    config.apple_auth_url = "https://apple.test/";
    config.google_auth_url = "https://accounts.test/";
    config.google_token_url = "https://oauth.test/";
    make();
  }

  void make() {
    WebSignIn::Hooks hooks;
    hooks.sign_in = [this](std::string body, std::optional<std::string> name) {
      sign_ins.emplace_back(std::move(body), std::move(name));
    };
    hooks.set_busy = [this](bool busy) { busy_changes.push_back(busy); };
    hooks.show_error = [this](std::string text) { errors.push_back(std::move(text)); };
    web = std::make_unique<WebSignIn>(
        WebSignIn::Context{loop, config, requests, [](std::size_t count) { return std::optional<Bytes>(Bytes(count, 7)); },
                           &pages},
        std::move(hooks));
  }

  std::string lastItem(const std::string& name) const {
    const auto value = WebSignIn::queryItemValue(name, pages.started().back().url);
    return value.value_or("<none>");
  }

  platform::ManualRunLoop loop;
  FakeHttpClient http;
  ServiceConfig config;
  AccountRequests requests{{loop, http, config}};
  platform::FakeWebAuthenticator pages;
  std::unique_ptr<WebSignIn> web;
  std::vector<std::pair<std::string, std::optional<std::string>>> sign_ins;
  std::vector<bool> busy_changes;
  std::vector<std::string> errors;
};

TEST_F(WebSignInPartTest, AppleSignsInWithTheTokenTheNonceAndTheGivenName) {
  web->signInWithApple();
  ASSERT_EQ(pages.started().size(), 1u);
  const std::string state = lastItem("state");
  ASSERT_TRUE(pages.callBack("kestrelvane-signin://apple?" +
                             core::encodeQueryItems({{"id_token", "apple.jwt"},
                                                     {"state", state},
                                                     {"user", R"({"name":{"firstName":"Ada"}})"}})));
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].second, "Ada");
  const std::string body = "x:?" + sign_ins[0].first;
  EXPECT_EQ(WebSignIn::queryItemValue("id_token", body), "apple.jwt");
  EXPECT_EQ(sha256Hex(WebSignIn::queryItemValue("nonce", body).value_or("")), lastItem("nonce"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WebSignInPartTest, EachWayAPageEndsShowsItsOwnTextOrNothing) {
  struct Case {
    const char* name;
    bool google;
    std::function<void(platform::FakeWebAuthenticator&)> end;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"apple closed", false, [](auto& p) { p.cancel(); }, {}},
      {"apple failed", false, [](auto& p) { p.fail(); }, {"Apple sign-in failed. Try again."}},
      {"apple wrong state", false, [](auto& p) { p.callBack("kestrelvane-signin://apple?id_token=t&state=other"); },
       {"Apple sign-in failed. Try again."}},
      {"apple cancelled on the page", false,
       [](auto& p) { p.callBack("kestrelvane-signin://apple?error=user_cancelled_authorize"); }, {}},
      {"google closed", true, [](auto& p) { p.cancel(); }, {}},
      {"google without a code", true, [](auto& p) { p.callBack("g://cb?state=x"); }, {"Google sign-in failed. Try again."}},
  };
  for (const auto& c : cases) {
    errors.clear();
    if (c.google) web->signInWithGoogle();
    else web->signInWithApple();
    c.end(pages);
    loop.runPending();
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_TRUE(sign_ins.empty()) << c.name;
  }
}

TEST_F(WebSignInPartTest, APageThatCannotOpenSaysSoFromTheLoop) {
  pages.refuse_start = true;
  web->signInWithGoogle();
  EXPECT_TRUE(errors.empty());
  loop.runPending();
  EXPECT_EQ(errors, std::vector<std::string>{"Google sign-in could not open."});
  web->setAuthenticator(nullptr);
  web->signInWithApple();
  loop.runPending();
  EXPECT_EQ(errors.back(), "Apple sign-in could not open.");
}

TEST_F(WebSignInPartTest, ANewPageReplacesTheWaitingOneWhichEndsQuietly) {
  web->signInWithApple();
  web->signInWithGoogle();
  loop.runPending();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(pages.isWaiting());
  ASSERT_TRUE(pages.callBack("g://cb?code=abc"));
  EXPECT_EQ(busy_changes, std::vector<bool>{true});
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(WebSignIn::queryItemValue("code", "x:?" + textOf(http.pendingRequest().body)), "abc");
  http.respond(200, R"({"id_token":"google.jwt"})");
  EXPECT_EQ(busy_changes, (std::vector<bool>{true, false}));
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(WebSignIn::queryItemValue("id_token", "x:?" + sign_ins[0].first), "google.jwt");
  EXPECT_EQ(sign_ins[0].second, std::nullopt);
}

TEST_F(WebSignInPartTest, NothingRunsOnceItIsGone) {
  web->signInWithGoogle();
  ASSERT_TRUE(pages.callBack("g://cb?code=abc"));
  web.reset();
  http.respond(200, R"({"id_token":"google.jwt"})");
  EXPECT_EQ(busy_changes, std::vector<bool>{true});
  EXPECT_TRUE(sign_ins.empty());
}

}  // namespace
}  // namespace kv::backend
