#include "app/interface/sign_in_presenters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::ui {
namespace {

TEST(SignedOutLayout, SideBySideInWideLowWindowsElseStackedWithAHeroWhereItFits) {
  struct Case {
    double width, height;
    SignedOutLayout expected;
  };
  for (const Case& c : {Case{900, 700, {true, 0, 380}}, Case{900, 730, {false, 130, 0}},
                        Case{900, 860, {false, 260, 0}}, Case{900, 1200, {false, 260, 0}},
                        Case{839, 700, {false, 0, 0}}, Case{840, 729, {true, 0, 380}},
                        Case{600, 760, {false, 160, 0}}, Case{600, 729, {false, 0, 0}}}) {
    EXPECT_EQ(signedOutLayout(c.width, c.height), c.expected) << c.width << "x" << c.height;
  }
}

TEST(SignedOutScreen, TheAccountErrorWinsAndTheCodeStepWinsOverTheOtherPages) {
  EXPECT_EQ(signedOutError("Sign-in failed. Try again.", "Allow Screen Recording and Accessibility before sharing."),
            "Sign-in failed. Try again.");
  EXPECT_EQ(signedOutError(std::nullopt, "Update Kestrelvane to share this Mac."), "Update Kestrelvane to share this Mac.");
  EXPECT_EQ(signedOutError(std::nullopt, std::nullopt), "");

  EXPECT_EQ(signInPage(true, false), SignInPage::email_code);
  EXPECT_EQ(signInPage(true, true), SignInPage::email_code);
  EXPECT_EQ(signInPage(false, true), SignInPage::email_address);
  EXPECT_EQ(signInPage(false, false), SignInPage::buttons);

  EXPECT_EQ(signInButtonsOpacity(true), 0.55);
  EXPECT_EQ(signInButtonsOpacity(false), 1.0);
  for (int bits = 0; bits < 8; ++bits) {
    EXPECT_EQ(signedOutShowsSharingPanel(bits & 1, bits & 2, bits & 4), bits != 0) << bits;
  }
  EXPECT_EQ(termsUrl(), "https://kestrelvane.app/terms");
  EXPECT_EQ(privacyUrl(), "https://kestrelvane.app/privacy");
}

// The row is hidden while a sign-in runs and while sharing (a new invitation would end the
// attempt unasked), and offered again once an attempt ended without a viewer and asks for one.
// A sentence about a failed action goes when the next action starts; one published after that
// start is shown. The session's own sentence is decided anew when an invitation starts.
TEST(SignedOutScreen, ASentenceAboutAFailedActionGoesWhenTheNextActionStarts) {
  using Action = ErrorSlot::Action;
  const std::string apple = "Apple sign-in could not open.";
  const std::string allow = "Allow Screen Recording and Accessibility before sharing.";
  struct Step {
    enum { start, account_error, session_error, page_failed } what;
    Action action = Action::sign_in;
    std::string sentence;
  };
  struct Row {
    const char* what;
    std::optional<std::string> account_error, session_error;
    std::vector<Step> steps;
    std::string shown;
  };
  const Row rows[] = {
      {"a failed sign-in", apple, {}, {{Step::account_error}}, apple},
      {"then an invitation", apple, {}, {{Step::account_error}, {Step::start, Action::invitation}}, ""},
      {"then a legal page", apple, {}, {{Step::account_error}, {Step::start, Action::page}}, ""},
      {"then another sign-in that fails the same way", apple, {},
       {{Step::account_error}, {Step::start, Action::sign_in}, {Step::account_error}}, apple},
      {"a legal page that could not open", apple, {},
       {{Step::account_error}, {Step::start, Action::page}, {Step::page_failed, Action::page, "Terms of Use could not open."}},
       "Terms of Use could not open."},
      {"a legal page, then a sign-in", {}, {},
       {{Step::start, Action::page}, {Step::page_failed, Action::page, "Privacy Policy could not open."},
        {Step::start, Action::sign_in}},
       ""},
      {"a refused invitation, then a sign-in", {}, allow, {{Step::session_error}, {Step::start, Action::sign_in}}, ""},
      // The session says the same again without publishing it: its sentence of this attempt shows.
      {"a refused invitation, a sign-in, the invitation refused again", {}, allow,
       {{Step::session_error}, {Step::start, Action::sign_in}, {Step::start, Action::invitation}}, allow},
      {"the account's error wins", apple, allow, {{Step::session_error}, {Step::account_error}}, apple},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ErrorSlot slot;
    for (const Step& step : row.steps) {
      switch (step.what) {
        case Step::start: slot.started(step.action); break;
        case Step::account_error: slot.accountErrorPublished(); break;
        case Step::session_error: slot.sessionErrorPublished(); break;
        case Step::page_failed: slot.pageFailed(step.sentence); break;
      }
    }
    EXPECT_EQ(slot.shown(row.account_error, row.session_error), row.shown);
  }
  EXPECT_EQ(legalPageCouldNotOpen(termsUrl()), "Terms of Use could not open.");
  EXPECT_EQ(legalPageCouldNotOpen(privacyUrl()), "Privacy Policy could not open.");
  EXPECT_EQ(legalPageCouldNotOpen("https://example.com/"), "");
}

TEST(SignedOutScreen, TheNoAccountRowOffersANewInvitationOnceNothingIsLeftToEnd) {
  const struct {
    bool is_busy, is_hosting;
    const char* state;
    double opacity;
  } rows[] = {
      {false, false, "Ready to share", 1},
      {true, false, "Ready to share", 0},
      {false, true, "Starting local network listener", 0},
      {false, true, "Ready to pair", 0},
      {false, true, "Approve this peer to begin", 0},
      {false, true, "Connected securely on local network", 0},
      {false, true, "Connection timed out; create a new invitation", 1},
      {false, true, "Local network listener failed", 1},
      {false, true, "Local listener unavailable", 1},
      {false, true, "Could not create invitation", 1},
      {true, true, "Connection timed out; create a new invitation", 0},
      {false, false, "Connection timed out; create a new invitation", 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(noAccountRowOpacity(row.is_busy, row.is_hosting, row.state), row.opacity)
        << row.is_busy << row.is_hosting << " " << row.state;
  }
}

TEST(EmailAddressStep, TheSendButtonNeedsAnAddressAndIgnoresPressesWhileSending) {
  struct Case {
    std::string email;
    bool sending;
    SendButtonLook look;
    bool sends;
  };
  for (const Case& c : {Case{"", false, {false, 0.5, "Send code"}, false},
                        Case{"ana@example.com", false, {true, 1, "Send code"}, true},
                        Case{"ana@example.com", true, {false, 1, "Sending code"}, false},
                        Case{"   ", false, {true, 1, "Send code"}, true},  // the service refuses it
                        Case{"", true, {false, 0.5, "Sending code"}, false}}) {
    EXPECT_EQ(sendButtonLook(c.email, c.sending), c.look) << "'" << c.email << "' " << c.sending;
    EXPECT_EQ(shouldSendCode(c.email, c.sending), c.sends) << "'" << c.email << "' " << c.sending;
  }
}

TEST(CodeFilter, KeepsTheFirstSixAsciiDigits) {
  struct Case {
    std::string text, code;
  };
  for (const Case& c : {Case{"12a3 4\u06665 678", "123456"}, Case{"1234567890", "123456"}, Case{"12-34", "1234"},
                        Case{"Your code is 482915.", "482915"}, Case{"\uFF11\uFF12\uFF13456", "456"},
                        Case{"\u0661\u0662\u0663", ""}, Case{"", ""}, Case{"abc", ""}}) {
    EXPECT_EQ(filterCode(c.text), c.code) << c.text;
  }
}

TEST(CodeEntry, EachCompleteCodeIsSubmittedOnceAgainAfterAnEditNeverWhileBusy) {
  struct Step {
    std::string text;
    bool busy;
    std::string shown;
    std::optional<std::string> submitted;
  };
  const Step steps[] = {
      {"1", false, "1", std::nullopt},
      {"12345", false, "12345", std::nullopt},
      {"123456", false, "123456", "123456"},
      {"123456", false, "123456", std::nullopt},   // the same code again: not twice in a row
      {"1234567", false, "123456", std::nullopt},  // a seventh digit changes nothing
      {"12345", false, "12345", std::nullopt},     // one deleted...
      {"123456", false, "123456", "123456"},       // ...and typed again: submitted again
      {"", false, "", std::nullopt},
      {"654321", true, "654321", std::nullopt},  // complete while busy: shown, not submitted
      {"654321", false, "654321", "654321"},     // not recorded, so it goes once busy ended
      {"x9y8z7w6v5u4", false, "987654", "987654"},  // pasted: only its digits
  };
  CodeEntry entry;
  for (const Step& step : steps) {
    EXPECT_EQ(entry.edit(step.text, step.busy), step.submitted) << step.text;
    EXPECT_EQ(entry.code(), step.shown) << step.text;
  }
}

TEST(CodeEntry, AFailedVerificationClearsTheDigits) {
  struct Case {
    bool busy, has_address, has_error, clears;
  };
  for (const Case& c : {Case{false, true, true, true}, Case{true, true, true, false}, Case{false, true, false, false},
                        Case{false, false, true, false}}) {
    CodeEntry entry;
    ASSERT_EQ(entry.edit("123456", false), "123456");
    EXPECT_EQ(entry.busyChanged(c.busy, c.has_address, c.has_error), c.clears);
    EXPECT_EQ(entry.code().empty(), c.clears);
    if (c.clears) {
      EXPECT_EQ(entry.edit("123456", false), "123456");  // the same code may go again
    }
  }
}

TEST(CodeStep, HeaderAndHighlightedBox) {
  EXPECT_EQ(codeHeaderText("ana@example.com"), "Enter the 6-digit code we sent to ana@example.com.");
  EXPECT_EQ(codeHeaderText(std::nullopt), "Enter the 6-digit code we sent to your email.");
  EXPECT_EQ(highlightedCodeBox(0, true), 0);
  EXPECT_EQ(highlightedCodeBox(3, true), 3);
  EXPECT_EQ(highlightedCodeBox(5, true), 5);
  EXPECT_EQ(highlightedCodeBox(6, true), 5);
  EXPECT_EQ(highlightedCodeBox(3, false), -1);
}

TEST(ResendLine, CountsDownThenOffersResendingUnlessARequestRuns) {
  const Date now = Date::fromUnix(1'800'000'000);
  struct Case {
    std::optional<double> ahead;  // seconds from now to the earliest resend
    bool sending, busy;
    ResendLine line;
  };
  for (const Case& c : {Case{42, false, false, {"Resend code in 42s", false}},
                        Case{59.2, false, false, {"Resend code in 60s", false}},
                        Case{0.01, false, false, {"Resend code in 1s", false}},
                        Case{0, false, false, {"Resend code", true}}, Case{-5, false, false, {"Resend code", true}},
                        Case{std::nullopt, false, false, {"Resend code", true}},
                        Case{-5, false, true, {"Resend code", false}},
                        Case{-5, true, false, {"Sending code\u2026", false}},
                        Case{30, true, false, {"Sending code\u2026", false}}}) {
    const std::optional<Date> at = c.ahead ? std::optional<Date>(now.adding(*c.ahead)) : std::nullopt;
    EXPECT_EQ(resendLine(at, now, c.sending, c.busy), c.line) << c.ahead.value_or(-1) << c.sending << c.busy;
  }
}

}  // namespace
}  // namespace kv::ui
