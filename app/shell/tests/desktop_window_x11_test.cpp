// The host's main window on a private X server, against the stand-in service: the window's
// frame, the screen it chooses from the account, the top bar's account popover, the stream
// settings and the update path, checked in the object tree and on grabbed pictures (saved as
// test artifacts).

#include <QFontDatabase>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "app/interface/app_updater.h"
#include "app/interface/kit.h"
#include "app/interface/menu_bar_panel_view.h"
#include "app/interface/view_models.h"
#include "app/shell/self_relaunch.h"
#include "app/shell/tests/window_test_support.h"
#include "transport/backend/update_gate.h"
#include "transport/signalling/network_report.h"

#include <X11/Xlib.h>  // after Qt and GoogleTest: its macros clash with their names
#include <X11/Xutil.h>

namespace kv::shell {
namespace {

class DesktopWindowTest : public WindowTest {
 protected:
  // The application against a tenant of the stand-in; `feed` false: no update feed.
  void open(bool feed = true) {
    DesktopApp::Options options = standInOptions();
    if (feed) options.feed_url = FeedUpdateController::feedUrl(options.shell.service_config);
    WindowTest::open(options);
  }

  // A picker's option chosen with the mouse: opens its pop-up and clicks the option's text.
  bool choose(const char* picker_name, const QString& option) {
    QQuickItem* picker = shown(picker_name);
    if (!picker) return false;
    click(picker);
    QQuickItem* target = nullptr;
    spin([&] {
      for (QQuickItem* candidate : visualItems(window())) {
        if (candidate->isVisible() && candidate->inherits("QQuickItemDelegate") &&
            candidate->property("text").toString() == option)
          target = candidate;
      }
      return target != nullptr;
    }, 5);
    if (!target) return false;
    click(target);
    return true;
  }

  static int gray(QRgb pixel) { return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3; }
};

TEST_F(DesktopWindowTest, OpensTheWindowOnTheSignedOutScreen) {
  open();
  EXPECT_EQ(window()->title(), "Kestrelvane");
  EXPECT_EQ(window()->size(), QSize(600, 760));
  EXPECT_EQ(window()->minimumSize(), QSize(520, 600));
  ASSERT_TRUE(isShown("signedOutScreen"));
  EXPECT_FALSE(isShown("signedInScreen"));
  EXPECT_EQ(shown("signedOutKicker")->property("text").toString(), "REMOTE DESKTOP FOR MAC");
  EXPECT_TRUE(isShown("emailButton"));
  EXPECT_EQ(shown("wordmarkText")->property("text").toString(), "Kestrelvane");
  EXPECT_FALSE(item("accountButton")->isVisible());
  EXPECT_EQ(item("contentColumn")->width(), 440);
  EXPECT_EQ(lines_.front(), "status: Ready to share on your local network");
  // Without a tray on this desktop there is no tray entry; the window is the way in.
  EXPECT_EQ(app_->tray(), nullptr);

  const QImage image = grab();
  saveArtifact(image, "signed_out.png");

  // A wide, low window lays the signed-out column out wide (less the 24 on either side).
  window()->resize(900, 700);
  EXPECT_TRUE(spin([&] { return item("contentColumn")->width() == 852; }, 5)) << item("contentColumn")->width();
  window()->resize(900, 730);
  EXPECT_TRUE(spin([&] { return item("contentColumn")->width() == 440; }, 5)) << item("contentColumn")->width();
  // The window manager is told the minimum size.
  Display* display = XOpenDisplay(testDisplayName().c_str());
  ASSERT_TRUE(display);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, static_cast<Window>(window()->winId()), &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 520);
  EXPECT_EQ(hints.min_height, 600);
  XCloseDisplay(display);
  const QRgb canvas = image.pixel(5, 700);
  EXPECT_EQ(qRed(canvas), 30);
  EXPECT_EQ(qGreen(canvas), 30);
  EXPECT_EQ(qBlue(canvas), 29);
}

TEST_F(DesktopWindowTest, ReopenEndsTheRunThroughTheUsualQuitAndAsksForAFreshStart) {
  open();
  EXPECT_FALSE(SelfRelaunch::isRequested());
  host().permissions().relaunch();  // what "Reopen Kestrelvane" calls
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(SelfRelaunch::isRequested());
}

TEST_F(DesktopWindowTest, ASessionAskingForAttentionBringsTheWindowForward) {
  open();
  window()->hide();
  ASSERT_TRUE(spin([&] { return !window()->isVisible(); }, 5));
  ASSERT_TRUE(host().on_attention_requested);  // what a new account device's pairing request calls
  host().on_attention_requested();
  EXPECT_TRUE(spin([&] { return window()->isVisible() && window()->isExposed(); }, 5));
}

// Each time the account's presence connection comes up it checks this machine's network and
// shares what it found: after the service drops the connection, the new one carries a fresh
// report, not only the one the window's network panel measured.
TEST_F(DesktopWindowTest, ThePresenceConnectionChecksTheNetworkAfterEachConnect) {
  DesktopApp::Options options = standInOptions();
  int checks = 0;
  options.shell.network_check = [&checks](double, std::function<void(signalling::NetworkReport)> done) {
    ++checks;
    done(signalling::NetworkReport{"wired", true, false, "stable", "check-" + std::to_string(checks)});
  };
  WindowTest::open(options);
  signIn("presence@example.com");
  const auto shared = [&] {
    const core::Json connections = standin_.state(control_loop_, tenant_)["presence"]["connections"];
    if (connections.empty() || !connections.back()["network"].is_object()) return std::string();
    return connections.back()["network"].value("device", std::string());
  };
  ASSERT_TRUE(spin([&] { return !shared().empty(); }, 20));
  const int before = checks;
  ASSERT_GE(standin_.presenceClose(control_loop_, tenant_, 1000), 1);
  EXPECT_TRUE(spin([&] { return checks > before && shared() == "check-" + std::to_string(checks); }, 30))
      << "checks " << checks << ", shared " << shared();
}

TEST_F(DesktopWindowTest, SignedInShowsTheAvatarWhosePopoverSignsOut) {
  open();
  signIn("ana@example.com");
  ASSERT_TRUE(spin([&] { return isShown("signedInScreen"); }));
  EXPECT_FALSE(isShown("signedOutScreen"));
  EXPECT_EQ(shown("accountStateText")->property("text").toString(), "Signed in as ana@example.com");
  EXPECT_EQ(item("contentColumn")->width(), 552);  // 560 at most, 24 from each side of 600
  QQuickItem* avatar = item("accountButton");
  ASSERT_TRUE(avatar && avatar->isVisible());
  EXPECT_EQ(item("avatarInitial")->property("text").toString(), "A");

  // The stream card's border is lighter than its inside, which is lighter than the canvas.
  QQuickItem* card = shown("streamSettingsCard");
  ASSERT_TRUE(card);
  reveal(card);
  QImage image = grab();
  saveArtifact(image, "signed_in.png");
  const QPointF corner = card->mapToScene(QPointF(0, card->height() / 2));
  const int x = static_cast<int>(corner.x()), y = static_cast<int>(corner.y());
  const int border = gray(image.pixel(x, y)), inside = gray(image.pixel(x + 6, y)), outside = gray(image.pixel(x - 4, y));
  EXPECT_GT(border, inside);
  EXPECT_GT(inside, outside);
  EXPECT_EQ(outside, 29);

  // Held down, the avatar shrinks and dims a little; released, it springs back.
  reveal(avatar);
  const QPoint avatar_centre = avatar->mapToScene(QPointF(avatar->width() / 2, avatar->height() / 2)).toPoint();
  QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, avatar_centre);
  EXPECT_TRUE(spin([&] { return std::abs(avatar->scale() - 0.98) < 0.002 && std::abs(avatar->opacity() - 0.82) < 0.01; }, 5))
      << avatar->scale() << " " << avatar->opacity();
  QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, avatar_centre);
  EXPECT_TRUE(spin([&] { return std::abs(avatar->scale() - 1) < 0.002 && std::abs(avatar->opacity() - 1) < 0.01; }, 5));
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }));
  click(avatar);  // closes it again
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }));

  // A capsule button is drawn at 0.7 opacity while held; released outside, nothing happens.
  QQuickItem* check = shown("updatesCheckButton");
  reveal(check);
  const QPoint check_centre = check->mapToScene(QPointF(check->width() / 2, check->height() / 2)).toPoint();
  QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, check_centre);
  EXPECT_EQ(check->opacity(), 0.7);
  QTest::mouseMove(window(), QPoint(5, 700));
  QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 700));
  EXPECT_EQ(check->opacity(), 1.0);
  spin([] { return false; }, 0.3);
  EXPECT_EQ(app_->updateWindow(), nullptr);

  click(avatar);
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }));
  EXPECT_EQ(shown("accountPopoverEmail")->property("text").toString(), "ana@example.com");
  saveArtifact(grab(), "account_popover.png");
  click(shown("signOutButton"));
  ASSERT_TRUE(spin([&] { return isShown("signedOutScreen"); }));
  EXPECT_FALSE(host().account().user.get().has_value());
  EXPECT_FALSE(isShown("accountPopoverEmail"));
  EXPECT_FALSE(item("accountButton")->isVisible());
}

TEST_F(DesktopWindowTest, StreamSettingsWriteTheSessionAndLockWhileHosting) {
  open();
  signIn("bea@example.com");
  ASSERT_TRUE(spin([&] { return isShown("streamSettingsPanel"); }));
  QQuickItem* panel = shown("streamSettingsPanel");
  EXPECT_EQ(shown("frameRatePicker")->property("displayText").toString(), "Up to 120 FPS");
  EXPECT_EQ(shown("resolutionPicker")->property("displayText").toString(), "Maximum (native)");
  ASSERT_TRUE(spin([&] { return !host().displays.get().empty(); }));
  const auto& display = host().displays.get().front();
  EXPECT_EQ(shown("displayPicker")->property("displayText").toString().toStdString(),
            "Display " + std::to_string(display.display_id) + " \u00B7 1280 \u00D7 900");

  ASSERT_TRUE(choose("frameRatePicker", "60 FPS"));
  EXPECT_TRUE(spin([&] { return host().target_fps.get() == 60; }));
  ASSERT_TRUE(choose("resolutionPicker", "1080p"));
  EXPECT_TRUE(spin([&] { return host().resolution.get() == session::CaptureResolution::full_hd; }));
  EXPECT_EQ(shown("resolutionPicker")->property("displayText").toString(), "1080p");
  EXPECT_EQ(panel->opacity(), 1.0);
  EXPECT_TRUE(panel->isEnabled());

  host().startHosting();
  ASSERT_TRUE(spin([&] { return host().is_hosting.get(); })) << host().error_message->value_or("");
  ASSERT_TRUE(spin([&] { return panel->opacity() == 0.6; }));
  EXPECT_FALSE(panel->isEnabled());
  saveArtifact(grab(), "stream_settings_hosting.png");
  // A locked picker does not open.
  EXPECT_FALSE(choose("frameRatePicker", "Up to 120 FPS"));
  EXPECT_EQ(host().target_fps.get(), 60);

  host().stop(session::texts::kSharingStopped, false);
  ASSERT_TRUE(spin([&] { return panel->opacity() == 1.0; }));
  EXPECT_TRUE(panel->isEnabled());
}

TEST_F(DesktopWindowTest, CheckForUpdatesFindsANewerReleaseAndTheUpdateScreenOpensTheDownloadPage) {
  open();
  signIn("cy@example.com");
  standin_.settings(control_loop_, tenant_,
                    {{"release", {{"version", "9.0"}, {"build", 900001}, {"download_url", "https://kestrelvane.app/mac/9.0"}}}});
  ASSERT_TRUE(spin([&] { return isShown("updatesPanel"); }));
  EXPECT_EQ(shown("updatesLastCheck")->property("text").toString(), "Not checked yet");
  QQuickItem* check = shown("updatesCheckButton");
  ASSERT_TRUE(check && check->isEnabled());
  click(check);
  ASSERT_TRUE(spin([&] { return app_->updateWindow() && app_->updateWindow()->isVisible(); }));
  EXPECT_TRUE(app_->updateWindow()->text().contains("9.0 (900001)")) << app_->updateWindow()->text().toStdString();
  saveArtifact(app_->updateWindow()->grab().toImage(), "update_available_window.png");
  EXPECT_TRUE(check->isEnabled());  // the check has ended
  auto* download = app_->updateWindow()->findChild<QPushButton*>("updateDownloadButton");
  ASSERT_TRUE(download);
  download->click();
  ASSERT_EQ(recorder_.opened.size(), 1);
  EXPECT_EQ(recorder_.opened.front(), QUrl("https://kestrelvane.app/mac/9.0"));
  app_->updateWindow()->close();
  app_->interface().show();  // a redraw re-reads the last check
  EXPECT_TRUE(spin([&] { return shown("updatesLastCheck")->property("text").toString().startsWith("Last checked "); }));

  // The automatic-check switch writes the setting through.
  EXPECT_FALSE(shown("updatesAutomaticSwitch")->property("checked").toBool());
  click(shown("updatesAutomaticSwitch"));
  EXPECT_TRUE(spin([&] { return defaults_.boolean(FeedUpdateController::kAutomaticKey) == true; }));

  // The service refuses this build: the update screen, whose link opens the download page.
  standin_.script(control_loop_, tenant_,
                  {{"path", "v1/app/update-policy"}, {"json", {{"minimum_build", 900001}}}, {"times", 50}});
  EXPECT_EQ(app_->interface().root().traySymbol(), "display.2");
  host().update_gate().refresh();
  ASSERT_TRUE(spin([&] { return isShown("updateRequiredScreen"); }));
  EXPECT_EQ(app_->interface().root().traySymbol(), "exclamationmark.arrow.circlepath");
  EXPECT_FALSE(isShown("signedInScreen"));
  EXPECT_TRUE(item("accountButton")->isVisible());  // the top bar stays
  EXPECT_EQ(item("contentColumn")->width(), 552);
  EXPECT_EQ(shown("updateRequiredMessage")->property("text").toString(),
            "This version of Kestrelvane can no longer accept connections. Update to keep using it.");
  EXPECT_TRUE(isShown("updateRequiredCheckButton"));
  saveArtifact(grab(), "update_required.png");
  click(shown("downloadLink"));
  ASSERT_EQ(recorder_.opened.size(), 2);
  EXPECT_EQ(recorder_.opened.back(), QUrl("https://kestrelvane.app/mac"));
}

// The window's own menu offers "Check for Updates…", as the tray's menu does.
TEST_F(DesktopWindowTest, TheWindowMenuChecksForUpdates) {
  open();
  standin_.settings(control_loop_, tenant_,
                    {{"release", {{"version", "9.0"}, {"build", 900001}, {"download_url", "https://kestrelvane.app/mac/9.0"}}}});
  QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, QPoint(300, 500));
  QQuickItem* item = nullptr;
  ASSERT_TRUE(spin([&] { return (item = shown("windowMenuUpdatesItem")) != nullptr; }, 5));
  EXPECT_EQ(item->property("text").toString(), "Check for Updates\u2026");
  ASSERT_TRUE(item->isEnabled());
  click(item);
  ASSERT_TRUE(spin([&] { return app_->updateWindow() && app_->updateWindow()->isVisible(); }));
  EXPECT_TRUE(app_->updateWindow()->text().contains("9.0 (900001)")) << app_->updateWindow()->text().toStdString();
  app_->updateWindow()->close();
}

// The menu-bar panel's update item brings the program forward before it checks.
TEST_F(DesktopWindowTest, ThePanelsUpdateItemBringsTheWindowForwardThenChecks) {
  open();
  standin_.settings(control_loop_, tenant_,
                    {{"release", {{"version", "9.0"}, {"build", 900001}, {"download_url", "https://kestrelvane.app/mac/9.0"}}}});
  window()->close();
  ASSERT_TRUE(spin([&] { return !window()->isVisible(); }, 5));
  app_->openPanel(false);
  QQuickWindow* panel = app_->panel().window();
  ASSERT_TRUE(spin([&] { return panel->isExposed(); }, 5));
  QQuickItem* item = shownIn(panel, "panelAction_checkForUpdates");
  ASSERT_TRUE(item);
  clickIn(panel, item);
  EXPECT_TRUE(spin([&] { return window()->isVisible() && window()->isExposed(); }, 5));
  ASSERT_TRUE(spin([&] { return app_->updateWindow() && app_->updateWindow()->isVisible(); }));
  app_->updateWindow()->close();
}

TEST_F(DesktopWindowTest, WithoutAFeedTheWindowMenuHasNoUpdatesItem) {
  open(/*feed=*/false);
  QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, QPoint(300, 500));
  ASSERT_TRUE(spin([&] { return shown("windowMenuPanelItem") != nullptr; }, 5));
  EXPECT_EQ(shown("windowMenuUpdatesItem"), nullptr);
  QTest::keyClick(window(), Qt::Key_Escape);
}

TEST_F(DesktopWindowTest, WithoutAFeedUpdatesAreOff) {
  open(false);
  signIn("dee@example.com");
  ASSERT_TRUE(spin([&] { return isShown("updatesPanel"); }));
  EXPECT_TRUE(isShown("updatesOffText"));
  EXPECT_EQ(shown("updatesOffText")->property("text").toString(), "Updates are off in development builds.");
  EXPECT_FALSE(isShown("updatesCheckButton"));
  EXPECT_FALSE(isShown("updatesAutomaticSwitch"));
  EXPECT_TRUE(shown("updatesVersion")->property("text").toString().startsWith("Version "));
  saveArtifact(grab(), "updates_off.png");
}

TEST_F(DesktopWindowTest, QuitStopsSharingOnce) {
  open();
  host().startHosting();
  ASSERT_TRUE(spin([&] { return host().is_hosting.get(); }));
  app_->quit();
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(host().is_hosting.get());
  EXPECT_EQ(host().state.get(), "Sharing stopped");
}

TEST(KitAvatar, TheBackgroundGlowsInTheNameColourTowardsTheLowerRight) {
  // "A" takes the amber entry: its blobs lie low on the right, the top left keeps the canvas.
  const QImage image = ui::renderAvatarBackground("A", 200, 44);
  saveArtifact(image, "avatar_background_A.png");
  const QColor low_right = image.pixelColor(160, 170), top_left = image.pixelColor(50, 40);
  EXPECT_GT(low_right.red(), top_left.red() + 20);
  EXPECT_GT(low_right.red(), low_right.blue() + 20);  // amber, not grey
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);        // clipped to the rounded square
  EXPECT_EQ(image.pixelColor(100, 100).alpha(), 255);
}

TEST(KitFonts, WithoutTheBrandFontTheFallbackDraws) {
  QFontDatabase::removeAllApplicationFonts();
  ui::Kit kit(96);
  EXPECT_EQ(kit.brandFamily(), "DejaVu Sans");
  EXPECT_TRUE(QFontDatabase::families().contains("DejaVu Sans"));
  if (ui::registerAppFonts(KV_APP_RESOURCES_DIR) > 0) {
    EXPECT_EQ(kit.brandFamily(), "Plus Jakarta Sans");
  }
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) { return kv::shell::runWindowTests(argc, argv, 1280, 900); }
