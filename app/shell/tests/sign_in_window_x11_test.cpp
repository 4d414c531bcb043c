// The main window's signed-out screen and network panel on a private X server, against the
// stand-in service: e-mail code sign-in typed into the window, an invitation without an
// account, the legal line's pages, the network panel's checks (the stand-in's STUN responders)
// and its help sheet. Screenshots land in the build's test-artifacts folder.

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/interface/network_view_model.h"
#include "app/shell/tests/window_test_support.h"
#include "platform/network_path_fake.h"
#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"
#include "transport/backend/connection_metrics.h"
#include "transport/signalling/network_check.h"

namespace kv::shell {
namespace {

class SignInWindowTest : public WindowTest {
 protected:
  // The application against a tenant of the stand-in. The network check probes the stand-in's
  // STUN responders on a wired path; with `slow_check_` one responder stays silent, so a check
  // takes its whole time limit.
  void open() {
    DesktopApp::Options options = standInOptions();
    const auto check = [this](double timeout, std::function<void(signalling::NetworkReport)> done) {
      const auto& stun = test_support::StandinFixture::shared().stun;
      const char* second = slow_check_ ? "silent" : "reflect_b";
      signalling::NetworkCheck::Options probe{timeout,
                                              {{"127.0.0.1", stun.at("reflect_a")}, {"127.0.0.1", stun.at(second)}},
                                              {{"::1", stun.at("reflect_a")}, {"::1", stun.at(second)}},
                                              &path_};
      signalling::NetworkCheck::run(loop_, probe, std::move(done));
    };
    // The panel's checks are counted; the presence connection's own go uncounted.
    options.shell.network_check = check;
    options.panel_network_check = [this, check](double timeout, std::function<void(signalling::NetworkReport)> done) {
      ++checks_;
      check(timeout, std::move(done));
    };
    // The browser that opens the legal pages fails, as xdg-open without a browser does.
    if (pages_fail_) options.open_url = [](const QUrl&, std::function<void()>) { return false; };
    WindowTest::open(options);
  }

  // Clicks the legal line's link to `url` where it is drawn.
  void clickLink(const QString& url) {
    QQuickItem* legal = shown("legalText");
    ASSERT_TRUE(legal);
    for (double y = 1; y < legal->height(); y += 3) {
      for (double x = 1; x < legal->width(); x += 3) {
        QString link;
        QMetaObject::invokeMethod(legal, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
        if (link != url) continue;
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, legal->mapToScene(QPointF(x + 2, y + 2)).toPoint());
        return;
      }
    }
    ADD_FAILURE() << "no link to " << url.toStdString();
  }

  // Clicks where the item is, without scrolling.
  void click(QQuickItem* target) { clickIn(window(), target); }
  // Types `text` into the window's focused item, one key at a time.
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }
  void resize(int width, int height) {
    window()->resize(width, height);
    ASSERT_TRUE(spin([&] { return window()->width() == width && window()->height() == height; }, 5));
  }
  // Every part of the signed-out screen has risen into place.
  bool revealed() {
    for (const char* name : {"signedOutTitleBlock", "signInArea", "noAccountReveal"}) {
      QQuickItem* part = shown(name);
      if (!part || part->opacity() < 1) return false;
    }
    return true;
  }
  // Grabs the window once its pictures have settled.
  QImage grab() { return grabSettled(window(), 0.4); }
  // Scrolls the main column so that `target` stands at the top of the window.
  void scrollTo(QQuickItem* target) {
    QQuickItem* column = window()->findChild<QQuickItem*>("contentColumn");
    ASSERT_TRUE(column && target);
    QQuickItem* flickable = column->parentItem()->parentItem();
    flickable->setProperty("contentY", target->mapToItem(column, QPointF(0, 0)).y() - 12);
  }

  platform::FakeNetworkPath path_{{true, false, false, true, "eth0"}};
  int checks_ = 0;
  bool slow_check_ = false;
  bool pages_fail_ = false;
};

TEST_F(SignInWindowTest, TheLayoutFollowsTheWindowsSize) {
  open();
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));
  struct Case {
    int width, height;
    bool hero;
    double column, hero_height;
    const char* artifact;
  };
  for (const Case& c : {Case{900, 700, true, 380, -1, "signed_out_900x700.png"},
                        Case{900, 730, true, 440, 130, nullptr}, Case{900, 860, true, 440, 260, nullptr},
                        Case{839, 700, false, 440, 0, nullptr}, Case{600, 760, true, 440, 160, "signed_out_600x760.png"}}) {
    resize(c.width, c.height);
    const auto settled = [&] {
      QQuickItem* column = shown("signedOutColumn");
      QQuickItem* shown_hero = shown("signedOutHero");
      return column && column->width() == c.column && (shown_hero != nullptr) == c.hero &&
             (!shown_hero || c.hero_height < 0 || shown_hero->height() == c.hero_height);
    };
    EXPECT_TRUE(spin(settled, 5)) << c.width << "x" << c.height;
    QQuickItem* hero = shown("signedOutHero");
    EXPECT_EQ(hero != nullptr, c.hero) << c.width << "x" << c.height;
    if (hero && c.hero_height >= 0) {
      EXPECT_EQ(hero->height(), c.hero_height) << c.width << "x" << c.height;
    }
    if (hero && c.hero_height < 0) {
      // Side by side: the illustration fills the row's width beside the 380-wide column.
      EXPECT_EQ(hero->width(), 852 - 48 - 380);
      EXPECT_LT(hero->mapToScene(QPointF(0, 0)).x(), shown("signedOutColumn")->mapToScene(QPointF(0, 0)).x());
    }
    if (c.artifact) saveArtifact(grab(), c.artifact);
  }
  EXPECT_EQ(text("signedOutKicker"), "REMOTE DESKTOP FOR MAC");
  EXPECT_EQ(text("signedOutIntro"),
            "Sign in with the same account as on your iPhone or iPad. This Mac then shows up there, ready to connect at "
            "home or over the internet.");
  EXPECT_TRUE(isShown("appleButton") && isShown("googleButton") && isShown("emailButton"));
  EXPECT_FALSE(isShown("signedOutError"));
  EXPECT_FALSE(isShown("sharingPanelSlot"));
}

TEST_F(SignInWindowTest, SignsInWithAnEmailCodeTypedIntoTheWindow) {
  open();
  standin_.settings(control_loop_, tenant_, {{"code", "random"}});
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));
  const QPointF no_account = sceneCentre(shown("createInvitationButton"));
  const QPointF legal = sceneCentre(shown("legalText"));

  click(shown("emailButton"));
  ASSERT_TRUE(spin([&] { return isShown("emailAddressEntry"); }, 5));
  EXPECT_FALSE(isShown("appleButton"));
  // The shorter step takes the buttons' place without moving what stands below.
  EXPECT_EQ(sceneCentre(shown("createInvitationButton")), no_account);
  EXPECT_EQ(sceneCentre(shown("legalText")), legal);
  QQuickItem* send = shown("sendCodeButton");
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(send->opacity(), 0.5);
  // "Other ways to sign in" brings the buttons back; e-mail again starts with an empty field.
  click(shown("otherWaysButton"));
  ASSERT_TRUE(spin([&] { return isShown("appleButton"); }, 5));
  click(shown("emailButton"));
  ASSERT_TRUE(spin([&] { return isShown("emailField") && shown("emailField")->hasActiveFocus(); }, 5));

  type("Ana@Example.com ");
  EXPECT_EQ(text("emailField"), "Ana@Example.com ");
  EXPECT_TRUE(shown("sendCodeButton")->isEnabled());
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("emailCodeEntry"); })) << text("signedOutError").toStdString();
  EXPECT_EQ(text("codeHeaderText"), "Enter the 6-digit code we sent to ana@example.com.");
  EXPECT_TRUE(text("resendText").startsWith("Resend code in ")) << text("resendText").toStdString();
  EXPECT_FALSE(shown("resendButton")->isEnabled());
  ASSERT_TRUE(spin([&] { return shown("codeField") && shown("codeField")->hasActiveFocus(); }, 5));

  const core::Json mail = standin_.state(control_loop_, tenant_).at("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].at("email"), "ana@example.com");
  const std::string code = mail[0].at("code");
  const std::string wrong = code == "000000" ? "111111" : "000000";

  // A wrong code ends in the service's error; the digits clear and take input again.
  type(QString::fromStdString(wrong));
  ASSERT_TRUE(spin([&] { return isShown("signedOutError"); })) << "no error for a wrong code";
  EXPECT_TRUE(spin([&] { return text("codeDigit0") == "" && shown("codeField")->hasActiveFocus(); }, 5));
  EXPECT_TRUE(isShown("emailCodeEntry"));

  // Three digits typed, with letters between them that the field drops.
  type(QString::fromStdString("a" + code.substr(0, 1) + " " + code.substr(1, 2)));
  ASSERT_TRUE(spin([&] { return text("codeDigit2") == QString::fromStdString(code.substr(2, 1)); }, 5));
  EXPECT_EQ(text("codeDigit0"), QString::fromStdString(code.substr(0, 1)));
  EXPECT_EQ(text("codeDigit3"), "");
  EXPECT_EQ(shown("codeField")->property("text").toString(), QString::fromStdString(code.substr(0, 3)));
  // The box the next digit fills is the highlighted one.
  const auto border_alpha = [&](const char* box) {
    return shown(box)->property("border").value<QObject*>()->property("color").value<QColor>().alphaF();
  };
  EXPECT_NEAR(border_alpha("codeBox3"), 0.35, 0.01);
  EXPECT_NEAR(border_alpha("codeBox0"), 0.13, 0.01);
  saveArtifact(grab(), "email_code_three_digits.png");

  type(QString::fromStdString(code.substr(3)));
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); })) << text("signedOutError").toStdString();
  EXPECT_FALSE(isShown("signedOutScreen"));
  ASSERT_TRUE(host().account().user.get().has_value());
  EXPECT_EQ(host().account().user.get()->email, "ana@example.com");
  // The wrong code and the right one: each complete code went to the service once.
  const core::Json verifies = standin_.requests(control_loop_, tenant_, "v1/auth/email/verify");
  ASSERT_EQ(verifies.size(), 2u) << verifies.dump();
}

TEST_F(SignInWindowTest, TheAppleAndGoogleButtonsOpenTheirSignInPagesInTheBrowser) {
  // The "browser": a script that notes each page it is asked to open.
  const test_support::TempDir folder;
  const std::filesystem::path opener = folder.path() / "opener", opened = folder.path() / "opened";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("KV_URL_OPENER", opener.c_str(), 1);
  open();
  unsetenv("KV_URL_OPENER");
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));
  const auto pages = [&] {
    std::vector<std::string> lines;
    std::ifstream file(opened);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  };
  click(shown("appleButton"));
  ASSERT_TRUE(spin([&] { return pages().size() == 1; }, 10));
  EXPECT_NE(pages()[0].find("/t/" + tenant_ + "/auth/authorize?"), std::string::npos) << pages()[0];
  click(shown("googleButton"));
  ASSERT_TRUE(spin([&] { return pages().size() == 2; }, 10));
  EXPECT_NE(pages()[1].find("/t/" + tenant_ + "/o/oauth2/v2/auth?"), std::string::npos) << pages()[1];
  // Neither page came back: still signed out, no error of its own yet.
  EXPECT_TRUE(isShown("signedOutScreen"));
}

TEST_F(SignInWindowTest, ABrowserThatCannotBeStartedIsSaidInTheWindow) {
  // The "browser" ends at once with a failure, as xdg-open does when it finds none.
  const test_support::TempDir folder;
  const std::filesystem::path opener = folder.path() / "opener";
  std::ofstream(opener) << "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("KV_URL_OPENER", opener.c_str(), 1);
  open();
  unsetenv("KV_URL_OPENER");
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));
  EXPECT_FALSE(isShown("signedOutError"));

  click(shown("appleButton"));
  ASSERT_TRUE(spin([&] { return isShown("signedOutError"); }, 10));
  EXPECT_EQ(text("signedOutError"), "Apple sign-in could not open.");
  EXPECT_TRUE(isShown("signedOutScreen"));
  saveArtifact(grab(), "apple_sign_in_could_not_open.png");

  click(shown("googleButton"));
  ASSERT_TRUE(spin([&] { return text("signedOutError") == "Google sign-in could not open."; }, 10))
      << text("signedOutError").toStdString();
  saveArtifact(grab(), "google_sign_in_could_not_open.png");
}

// A sentence about a failed action stays until the next action starts, and no longer: the Apple
// page that could not open is not said through a later invitation and its end; a legal page the
// browser could not open is said in its place, until the next action.
TEST_F(SignInWindowTest, ASentenceAboutAFailedActionGoesWhenTheNextActionStarts) {
  const test_support::TempDir folder;
  const std::filesystem::path opener = folder.path() / "opener";
  std::ofstream(opener) << "#!/bin/sh\necho 'no method available for opening' >&2\nexit 3\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  setenv("KV_URL_OPENER", opener.c_str(), 1);
  pages_fail_ = true;
  open();
  unsetenv("KV_URL_OPENER");
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));

  click(shown("appleButton"));
  ASSERT_TRUE(spin([&] { return isShown("signedOutError"); }, 10));
  EXPECT_EQ(text("signedOutError"), "Apple sign-in could not open.");
  click(shown("createInvitationButton"));
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); })) << host().error_message->value_or("");
  EXPECT_FALSE(isShown("signedOutError")) << text("signedOutError").toStdString();
  saveArtifact(grab(), "failed_sign_in_gone_with_the_invitation.png");
  host().stop(session::texts::kSharingStopped, false);
  ASSERT_TRUE(spin([&] { return !isShown("sharingPanelSlot"); }, 5));
  EXPECT_FALSE(isShown("signedOutError")) << text("signedOutError").toStdString();

  struct Page {
    const char* url;
    const char* sentence;
  };
  for (const Page page : {Page{"https://kestrelvane.app/terms", "Terms of Use could not open."},
                          Page{"https://kestrelvane.app/privacy", "Privacy Policy could not open."}}) {
    ASSERT_NO_FATAL_FAILURE(clickLink(page.url));
    ASSERT_TRUE(spin([&] { return isShown("signedOutError"); }, 5)) << page.url;
    EXPECT_EQ(text("signedOutError"), page.sentence);
  }
  saveArtifact(grab(), "privacy_policy_could_not_open.png");
  // The next action: the page's sentence goes, the action's own failure comes.
  click(shown("appleButton"));
  ASSERT_TRUE(spin([&] { return text("signedOutError") == "Apple sign-in could not open."; }, 10))
      << text("signedOutError").toStdString();
  click(shown("createInvitationButton"));
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); })) << host().error_message->value_or("");
  EXPECT_FALSE(isShown("signedOutError")) << text("signedOutError").toStdString();
  host().stop(session::texts::kSharingStopped, false);
  ASSERT_TRUE(spin([&] { return !isShown("sharingPanelSlot"); }, 5));
}

TEST_F(SignInWindowTest, WhileTheCodeIsCheckedTheStepDimsAndNothingElseCanStart) {
  open();
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));
  host().account().sendEmailCode("dim@example.com");
  ASSERT_TRUE(spin([&] { return isShown("emailCodeEntry") && shown("codeField")->hasActiveFocus(); }));
  // The service takes its time to answer the code.
  standin_.script(control_loop_, tenant_, {{"path", "v1/auth/email/verify"}, {"delay", 1.5}});
  type("123456");
  ASSERT_TRUE(spin([&] { return isShown("checkingCodeText"); }, 5));
  EXPECT_EQ(text("checkingCodeText"), "Checking code…");
  EXPECT_EQ(shown("codeDigits")->opacity(), 0.55);
  EXPECT_FALSE(shown("codeField")->isEnabled());
  EXPECT_FALSE(shown("resendButton")->isEnabled());
  EXPECT_FALSE(shown("changeEmailButton")->isEnabled());
  // No invitation can be started meanwhile: the row is gone from sight, from clicks and from a
  // screen reader.
  EXPECT_FALSE(isShown("noAccountRow"));
  saveArtifact(grab(), "email_code_checking.png");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); })) << text("signedOutError").toStdString();
  EXPECT_FALSE(host().is_hosting.get());
}

TEST_F(SignInWindowTest, CreateAnInvitationSharesWithoutAnAccountAndTheLegalLinksOpenTheirPages) {
  open();
  ASSERT_TRUE(spin([&] { return revealed(); }, 5));

  // The legal line's links, clicked where they are drawn.
  QQuickItem* legal = shown("legalText");
  ASSERT_TRUE(legal);
  std::map<QString, QPointF> links;
  for (double y = 1; y < legal->height(); y += 3) {
    for (double x = 1; x < legal->width(); x += 3) {
      QString link;
      QMetaObject::invokeMethod(legal, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
      if (!link.isEmpty() && !links.count(link)) links[link] = legal->mapToScene(QPointF(x + 2, y + 2));
    }
  }
  ASSERT_EQ(links.size(), 2u);
  for (const auto& [link, point] : links) QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, point.toPoint());
  ASSERT_EQ(recorder_.opened.size(), 2);
  EXPECT_TRUE(recorder_.opened.contains(QUrl("https://kestrelvane.app/terms")));
  EXPECT_TRUE(recorder_.opened.contains(QUrl("https://kestrelvane.app/privacy")));

  click(shown("createInvitationButton"));
  ASSERT_TRUE(spin([&] { return host().is_hosting.get(); })) << host().error_message->value_or("");
  ASSERT_TRUE(spin([&] { return host().invitation_url.get().has_value(); }));
  EXPECT_TRUE(spin([&] { return isShown("sharingPanelSlot"); }, 5));
  EXPECT_TRUE(isShown("signedOutScreen"));  // no sign-in needed
  EXPECT_FALSE(host().account().user.get().has_value());
  saveArtifact(grab(), "signed_out_hosting.png");
  host().stop(session::texts::kSharingStopped, false);
  EXPECT_TRUE(spin([&] { return !isShown("sharingPanelSlot"); }, 5));
}

TEST_F(SignInWindowTest, TheNetworkPanelChecksWhenShownAndOnRequestAndExplainsWhereDirectConnectionsFail) {
  open();
  signIn("net@example.com");
  ASSERT_TRUE(spin([&] { return isShown("networkPanel"); }));
  // Shown: one check of this machine, whose report is shown and shared.
  ASSERT_TRUE(spin([&] { return isShown("networkMineTitle"); })) << checks_;
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(text("networkMineTitle"), "Direct connections should work here");
  EXPECT_EQ(text("networkMineFactValue0"), "Wired");
  EXPECT_EQ(text("networkMineFactValue1"), "Allowed");
  EXPECT_EQ(text("networkMineFactValue3"), "Standard");
  EXPECT_FALSE(isShown("networkMineConnected"));
  EXPECT_EQ(text("networkCheckedText"), "Checked just now");
  EXPECT_EQ(text("networkCheckButton"), "Check Again");
  ASSERT_TRUE(host().account().shared_network().has_value());
  EXPECT_EQ(host().account().shared_network()->interface, "wired");
  EXPECT_FALSE(isShown("networkViewerSummary"));
  EXPECT_FALSE(isShown("networkDiagnosis"));

  // Two quick presses start one check, which takes its whole time limit.
  slow_check_ = true;
  scrollTo(shown("networkSectionLabel"));
  QQuickItem* check = shown("networkCheckButton");
  ASSERT_TRUE(spin([&] { return check->isVisible() && check->mapToScene(QPointF(0, 0)).y() < 700; }, 5));
  click(check);
  click(check);
  EXPECT_EQ(checks_, 2);
  EXPECT_TRUE(spin([&] { return text("networkCheckButton") == "Checking\u2026"; }, 5));
  EXPECT_FALSE(check->isEnabled());
  EXPECT_TRUE(isShown("networkMineTitle"));  // the previous report stays meanwhile
  ASSERT_TRUE(spin([&] { return check->isEnabled(); }, 10));
  EXPECT_EQ(checks_, 2);
  slow_check_ = false;

  // A viewer on mobile data that blocks UDP: its summary and the diagnosis.
  app_->interface().networkModel().setViewerNetwork(signalling::NetworkReport{"cellular", false, false, "unknown", {}});
  ASSERT_TRUE(spin([&] { return isShown("networkViewerSummary") && isShown("networkDiagnosis"); }, 5));
  EXPECT_EQ(text("networkViewerConnected"), "Connected iPhone");
  EXPECT_EQ(text("networkViewerTitle"), "Direct connections won't work here");
  EXPECT_EQ(shown("networkDiagnosis")->property("text").toString(),
            "The iPhone's mobile data network doesn't allow direct connections. Ask them to switch to Wi\u2011Fi.");
  scrollTo(shown("networkSectionLabel"));
  saveArtifact(grab(), "network_panel_blocked_viewer.png");

  // The usage-statistics switch writes the setting at once.
  EXPECT_FALSE(shown("usageStatsSwitch")->property("checked").toBool());
  click(shown("usageStatsSwitch"));
  EXPECT_TRUE(spin([&] { return defaults_.boolean(backend::ConnectionMetrics::sharing_key) == true; }, 5));

  // The help sheet: 520 × 560 whatever the window, closed by Return.
  click(shown("networkHelpButton"));
  ASSERT_TRUE(spin([&] { return isShown("helpSheetTitle"); }, 5));
  QObject* sheet = window()->findChild<QObject*>("helpSheet");
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->property("width").toInt(), 520);
  EXPECT_EQ(sheet->property("height").toInt(), 560);
  EXPECT_EQ(text("helpSheetTitle"), "Where direct connections don't work");
  saveArtifact(grab(), "network_help_sheet.png");
  QTest::keyClick(window(), Qt::Key_Return);
  EXPECT_TRUE(spin([&] { return !sheet->property("visible").toBool(); }, 5));
}

TEST_F(SignInWindowTest, ACheckCutShortWhenThePanelGoesIsNotShared) {
  open();
  slow_check_ = true;  // the panel's check takes its whole time limit
  signIn("cut@example.com");
  ASSERT_TRUE(spin([&] { return checks_ == 1; }));
  // Signing out takes the panel off the screen while its check runs.
  host().account().signOut();
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }, 5));
  spin([] { return false; }, 2.5);  // the check has ended meanwhile
  EXPECT_FALSE(host().account().shared_network().has_value());
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) { return kv::shell::runWindowTests(argc, argv, 1280, 900); }
