// The signed-out screen's and the network panel's view models over a host session whose every
// service is faked: what reaches the account service, what the views read back.

#include <gtest/gtest.h>

#include <QLocale>

#include <string>

#include "app/interface/network_view_model.h"
#include "app/interface/sign_in_view_model.h"
#include "app/session/tests/host_session_fixture.h"
#include "transport/backend/connection_metrics.h"

namespace kv::ui {
namespace {

class SignInViewModelsTest : public ::testing::Test, public session::HostSessionFixture {
 protected:
  void SetUp() override {
    make();
    ASSERT_TRUE(http.respond(200, R"({"minimum_build":1})"));  // the policy fetched at start
  }
  // The requests sent to one of the service's paths so far.
  std::size_t sentTo(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : http.sent()) count += request.url.find(path) != std::string::npos;
    return count;
  }
  std::vector<QUrl> opened_;
};

TEST_F(SignInViewModelsTest, TheEmailStepsSendTheAddressAndEachCompleteCodeOnce) {
  SignInViewModel model(*session, [this] { return loop.now(); }, [this](const QUrl& url, std::function<void()>) {
    opened_.push_back(url);
    return true;
  });
  int cleared = 0;
  QObject::connect(&model, &SignInViewModel::codeCleared, [&] { ++cleared; });
  EXPECT_EQ(model.page(), "buttons");
  model.openEmail();
  EXPECT_EQ(model.page(), "emailAddress");
  model.submitEmail("");  // nothing to send
  EXPECT_EQ(sentTo("v1/auth/email/send"), 0u);
  model.submitEmail(" Ana@Example.com ");
  ASSERT_EQ(sentTo("v1/auth/email/send"), 1u);
  EXPECT_TRUE(model.isSendingCode());
  EXPECT_FALSE(model.sendButton("ana@example.com")["enabled"].toBool());
  ASSERT_TRUE(http.respond(200, R"({"retry_after":42})"));
  pump();
  EXPECT_EQ(model.page(), "emailCode");
  model.closeEmail();  // the code step stays while a code is pending
  EXPECT_EQ(model.page(), "emailCode");
  EXPECT_EQ(model.codeHeader(), "Enter the 6-digit code we sent to ana@example.com.");
  EXPECT_EQ(model.resendTitle(), "Resend code in 42s");
  EXPECT_FALSE(model.resendEnabled());

  model.editCode("12a3");
  EXPECT_EQ(model.code(), "123");
  model.editCode("123456");
  ASSERT_EQ(sentTo("v1/auth/email/verify"), 1u);
  EXPECT_TRUE(session->account().is_busy.get());
  EXPECT_EQ(model.noAccountOpacity(), 0);
  model.editCode("1234567");  // the same code, busy: nothing more
  EXPECT_EQ(sentTo("v1/auth/email/verify"), 1u);
  // A wrong code: the service's error shows and the digits clear for another try.
  ASSERT_TRUE(http.respond(400, R"({"error":"wrong_code","attempts_left":2})"));
  pump();
  EXPECT_FALSE(session->account().is_busy.get());
  EXPECT_NE(model.errorText(), "");
  EXPECT_EQ(model.code(), "");
  EXPECT_EQ(cleared, 1);
  model.editCode("123456");
  EXPECT_EQ(sentTo("v1/auth/email/verify"), 2u);
}

TEST_F(SignInViewModelsTest, ResendingClearsTheCodeAndChangeEmailGoesBack) {
  SignInViewModel model(*session, [this] { return loop.now(); }, [](const QUrl&, std::function<void()>) { return true; });
  model.submitEmail("bea@example.com");
  ASSERT_TRUE(http.respond(200, R"({"retry_after":1})"));
  pump();
  model.editCode("12");
  loop.advance(1.5);
  EXPECT_TRUE(model.resendEnabled());
  EXPECT_EQ(model.resendTitle(), "Resend code");
  model.resendCode();
  EXPECT_EQ(model.code(), "");
  EXPECT_EQ(sentTo("v1/auth/email/send"), 2u);
  EXPECT_EQ(model.resendTitle(), "Sending code\u2026");
  ASSERT_TRUE(http.respond(200, R"({"retry_after":60})"));
  pump();
  model.changeEmail();
  EXPECT_EQ(model.page(), "buttons");  // the address step was never opened on this screen
  EXPECT_EQ(model.errorText(), "");
}

TEST_F(SignInViewModelsTest, TheErrorSlotTheInvitationAndTheLegalPages) {
  SignInViewModel model(*session, [this] { return loop.now(); }, [this](const QUrl& url, std::function<void()>) {
    opened_.push_back(url);
    return true;
  });
  probe.input = false;  // control not allowed: sharing is refused
  model.createInvitation();
  EXPECT_EQ(model.errorText(), "Allow Screen Recording and Accessibility before sharing.");
  EXPECT_FALSE(model.showsSharingPanel());
  model.submitEmail("not an address");
  EXPECT_EQ(model.errorText(), "Enter a valid email address.");  // the account's error wins
  probe.input = true;
  model.createInvitation();
  pump();
  EXPECT_TRUE(model.showsSharingPanel());
  model.openLink("https://kestrelvane.app/terms");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(model.legalText().contains("href=\"https://kestrelvane.app/privacy\""));
  const QVariantMap layout = model.layout(900, 700);
  EXPECT_TRUE(layout["sideBySide"].toBool());
  EXPECT_EQ(layout["columnWidth"].toDouble(), 380);
}

// A legal page whose browser started and then did not open it says so when the refusal comes,
// unless another action started meanwhile; a browser that cannot start says so at once.
TEST_F(SignInViewModelsTest, ALegalPageTheBrowserRefusesLaterIsSaidUntilTheNextAction) {
  struct Case {
    const char* what;
    bool starts;              // the browser starts
    bool then_sign_in;        // "Continue with Email" pressed before the refusal comes
    const char* shown;        // after the refusal
  };
  const Case cases[] = {
      {"a browser that cannot start", false, false, "Terms of Use could not open."},
      {"a browser that starts, then refuses the page", true, false, "Terms of Use could not open."},
      {"a refusal after the next action", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::function<void()> refuse;
    SignInViewModel model(*session, [this] { return loop.now(); }, [&](const QUrl&, std::function<void()> refused) {
      refuse = std::move(refused);
      return c.starts;
    });
    model.openLink("https://kestrelvane.app/terms");
    EXPECT_EQ(model.errorText(), c.starts ? "" : "Terms of Use could not open.") << "before the refusal";
    if (c.then_sign_in) model.openEmail();
    if (c.starts) refuse();
    EXPECT_EQ(model.errorText(), c.shown);
  }
  // A refusal that comes after the window's models went does nothing.
  std::function<void()> refuse;
  {
    SignInViewModel model(*session, [this] { return loop.now(); }, [&](const QUrl&, std::function<void()> refused) {
      refuse = std::move(refused);
      return true;
    });
    model.openLink("https://kestrelvane.app/privacy");
  }
  refuse();
}

TEST_F(SignInViewModelsTest, TheNetworkPanelSharesEveryCompletedCheckAndNotOneCutShort) {
  std::vector<std::function<void(signalling::NetworkReport)>> checks;
  NetworkViewModel model(*session, defaults,
                         [&](double, std::function<void(signalling::NetworkReport)> done) { checks.push_back(done); },
                         [this] { return loop.now(); });
  model.appear();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(model.checkButtonTitle(), "Checking\u2026");
  EXPECT_EQ(model.checkedText(), "Not checked yet");
  model.disappear();
  checks[0]({"offline", false, false, "unknown", "Mac"});
  EXPECT_FALSE(session->account().shared_network().has_value());
  EXPECT_FALSE(model.hasReport());

  model.appear();
  ASSERT_EQ(checks.size(), 2u);
  checks[1]({"wifi", true, false, "stable", "Mac"});
  ASSERT_TRUE(session->account().shared_network().has_value());
  EXPECT_EQ(session->account().shared_network()->interface, "wifi");
  EXPECT_EQ(model.mine()["title"].toString(), "Direct connections should work here");
  EXPECT_EQ(model.checkedText(), "Checked just now");
  loop.advance(90);
  EXPECT_EQ(model.checkedText(), "Checked 1 minute ago");
  QLocale::setDefault(QLocale(QLocale::French, QLocale::France));  // the time follows the user's locale
  EXPECT_EQ(model.checkedText(), "Checked il y a 1 minute");
  QLocale::setDefault(QLocale::system());
  EXPECT_FALSE(model.hasViewer());  // nobody streams
  EXPECT_EQ(model.diagnosis(), "");
}

TEST_F(SignInViewModelsTest, TheUsageStatsSwitchIsTheUserDefault) {
  NetworkViewModel model(*session, defaults, {}, [this] { return loop.now(); });
  int changes = 0;
  QObject::connect(&model, &NetworkViewModel::changed, [&] { ++changes; });
  EXPECT_FALSE(model.sharesUsageStats());
  model.setSharesUsageStats(true);
  EXPECT_EQ(defaults.boolean(backend::ConnectionMetrics::sharing_key), true);
  EXPECT_EQ(changes, 1);
  defaults.set(backend::ConnectionMetrics::sharing_key, false);  // written elsewhere: read at once
  EXPECT_FALSE(model.sharesUsageStats());
  EXPECT_EQ(changes, 2);
  defaults.set("unrelated", true);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(model.helpFails().size(), 5);
  EXPECT_EQ(model.helpWorks().size(), 3);
}

}  // namespace
}  // namespace kv::ui
