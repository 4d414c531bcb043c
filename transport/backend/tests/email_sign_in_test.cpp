// The e-mail code sign-in on its own, through its hooks: the code sent and when it may be sent
// again, the checked code kept across a lost connection only, the sign-in adopted, and nothing
// once it is gone.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/manual_run_loop.h"
#include "transport/backend/account_email_sign_in.h"
#include "transport/backend/fake_http_client.h"

namespace kv::backend {
namespace {

using core::Json;

// Builds EmailSignIn directly, with hooks that record each callback into the fields below. Tests
// answer HTTP requests one at a time through http.respond and http.fail, then inspect what was
// published.
class EmailSignInTest : public ::testing::Test {
 protected:
  EmailSignInTest() {
    config.service_url = "wss://service.test";
    config.identity_toolkit_url = "https://identity.test/";
    EmailSignIn::Hooks hooks;
    // busy is shared: set_busy writes it and is_busy reads it. A test can set it to act as another
    // sign-in in progress.
    hooks.is_busy = [this] { return busy; };
    hooks.set_busy = [this](bool value) { busy = value; };
    hooks.publish_sending = [this](bool sending) { sending_changes.push_back(sending); };
    hooks.publish_address = [this](std::optional<std::string> address) { published_address = std::move(address); };
    hooks.publish_resend_at = [this](Date at) { resend_at = at; };
    hooks.show_error = [this](std::optional<std::string> text) { error = std::move(text); };
    hooks.adopt = [this](const Json& answer) {
      // When adopt_fails is set, the hook throws, which tests what happens when adopting a
      // verified sign-in fails.
      if (adopt_fails) throw std::runtime_error("no");
      adopted.push_back(answer);
    };
    email = std::make_unique<EmailSignIn>(EmailSignIn::Context{loop, requests}, std::move(hooks));
  }

  std::string lastPath() const { return http.pendingRequest().url; }

  platform::ManualRunLoop loop;
  FakeHttpClient http;
  ServiceConfig config;
  // Built over the same loop, http and config that the EmailSignIn uses.
  AccountRequests requests{{loop, http, config}};
  std::unique_ptr<EmailSignIn> email;
  bool busy = false;
  bool adopt_fails = false;
  std::vector<bool> sending_changes;
  std::optional<std::string> published_address;
  std::optional<Date> resend_at;
  std::optional<std::string> error;
  std::vector<Json> adopted;
};

TEST_F(EmailSignInTest, ACodeIsSentOnceAtATimeAndSaysWhenItMayBeSentAgain) {
  email->send("not an address");
  EXPECT_EQ(http.pendingCount(), 0u);
  EXPECT_EQ(error, "Enter a valid email address.");

  const Date now = loop.now();
  email->send("  Ada@Example.TEST ");
  // The second send arrives while the first is pending and is dropped, so one request is pending.
  email->send("ada@example.test");  // one at a time
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_EQ(lastPath(), config.serviceURL("v1/auth/email/send"));
  http.respond(200, R"({"retry_after":30})");
  EXPECT_EQ(published_address, "ada@example.test");
  EXPECT_EQ(email->state().address, "ada@example.test");
  EXPECT_EQ(resend_at, now.adding(30));
  // Two sends produce one true-then-false pair of sending changes.
  EXPECT_EQ(sending_changes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(error);

  email->send("ada@example.test");
  // A 429 without retry_after falls back to 60 seconds, giving now+60.
  http.respond(429, R"({"error":"slow_down"})");
  EXPECT_EQ(resend_at, now.adding(60));
  EXPECT_TRUE(error);

  busy = true;  // another sign-in runs
  email->send("ada@example.test");
  EXPECT_EQ(http.pendingCount(), 0u);
}

// A lost connection on the custom-token step keeps the checked code, so the next signIn skips
// verify. A 400 there clears it, so the third call verifies again, and success clears it as well.
TEST_F(EmailSignInTest, ACheckedCodeIsKeptAcrossALostConnectionOnly) {
  std::vector<Outcome<Json>> outcomes;
  const auto into = [&](Outcome<Json> outcome) { outcomes.push_back(std::move(outcome)); };

  email->signIn("ada@example.test", "123456", into);
  http.respond(200, R"({"uid":"u1","custom_token":"ct","email":"ada@example.test"})");
  ASSERT_EQ(http.pendingCount(), 1u);  // the identity toolkit's custom-token sign-in
  // One failed outcome is delivered for the dropped connection.
  http.fail();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ok());
  ASSERT_TRUE(email->state().checked);

  email->signIn("ada@example.test", "123456", into);  // the check is skipped
  ASSERT_EQ(http.pendingCount(), 1u);
  EXPECT_NE(lastPath().find("signInWithCustomToken"), std::string::npos);
  http.respond(400, R"({"error":{"message":"INVALID_CUSTOM_TOKEN"}})");
  EXPECT_FALSE(email->state().checked);

  email->signIn("ada@example.test", "123456", into);  // checked again
  EXPECT_EQ(lastPath(), config.serviceURL("v1/auth/email/verify"));
  http.respond(200, R"({"uid":"u1","custom_token":"ct"})");
  http.respond(200, R"({"idToken":"id","refreshToken":"r"})");
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[2].ok());
  // localId comes from the verify answer's uid. Neither the third verify answer nor the token
  // answer carries an email, so the email must come from the address passed to signIn.
  EXPECT_EQ(outcomes[2].value()["localId"], "u1");
  EXPECT_EQ(outcomes[2].value()["email"], "ada@example.test");
  EXPECT_FALSE(email->state().checked);
}

TEST_F(EmailSignInTest, AVerifiedCodeIsAdoptedAndAFailedAdoptionKeepsTheCodeStep) {
  email->send("ada@example.test");
  http.respond(200, "{}");
  // Busy is cleared either way. A throwing adopt keeps the address and shows an error, while a
  // successful one clears both.
  for (const bool fails : {true, false}) {
    adopt_fails = fails;
    error.reset();
    email->verify("123456");
    EXPECT_TRUE(busy);
    http.respond(200, R"({"uid":"u1","custom_token":"ct"})");
    http.respond(200, R"({"idToken":"id","refreshToken":"r"})");
    EXPECT_FALSE(busy);
    EXPECT_EQ(email->state().address.has_value(), fails) << fails;
    EXPECT_EQ(error.has_value(), fails) << fails;
  }
  EXPECT_EQ(adopted.size(), 1u);
  // The successful adoption published no address, clearing the code step.
  EXPECT_FALSE(published_address);
  email->verify("123456");  // no address awaits a code
  EXPECT_EQ(http.pendingCount(), 0u);
}

// Destroying EmailSignIn before the answer arrives means its callback never runs. No address is
// published, and sending never turns back to false.
TEST_F(EmailSignInTest, NothingRunsOnceItIsGone) {
  email->send("ada@example.test");
  email.reset();
  http.respond(200, "{}");
  EXPECT_FALSE(published_address);
  EXPECT_EQ(sending_changes, std::vector<bool>{true});
}

}  // namespace
}  // namespace kv::backend
