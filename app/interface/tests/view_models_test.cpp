// The view models over a host session whose every service is faked: what they read, what their
// operations write, and that each published change reaches the views.

#include "app/interface/view_models.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "app/session/tests/host_session_fixture.h"
#include "transport/backend/update_gate.h"

namespace kv::ui {
namespace {

class ViewModelsTest : public ::testing::Test, public session::HostSessionFixture {
 protected:
  void SetUp() override {
    make();
    ASSERT_TRUE(http.respond(200, R"({"minimum_build":1})"));  // the policy fetched at start
  }
};

TEST_F(ViewModelsTest, PickersWriteTheSessionsFieldsAndIgnoreUnknownIndexes) {
  SessionViewModel model(*session);
  int changes = 0;
  QObject::connect(&model, &SessionViewModel::changed, [&] { ++changes; });
  EXPECT_EQ(model.displayOptions(), QStringList{"Main display"});  // not loaded yet
  EXPECT_EQ(model.frameRateOptions(), (QStringList{"60 FPS", "Up to 120 FPS"}));
  EXPECT_EQ(model.frameRateIndex(), 1);
  EXPECT_EQ(model.resolutionOptions(), (QStringList{"Maximum (native)", "1440p", "1080p"}));
  EXPECT_EQ(model.resolutionIndex(), 0);

  model.refreshDisplays();
  pump();
  EXPECT_EQ(model.displayOptions(), QStringList{"Display 7 \u00B7 1440 \u00D7 900"});
  EXPECT_EQ(model.displayIndex(), 0);
  EXPECT_GT(changes, 0);

  model.chooseFrameRate(0);
  EXPECT_EQ(session->target_fps.get(), 60);
  model.chooseResolution(2);
  EXPECT_EQ(session->resolution.get(), session::CaptureResolution::full_hd);
  EXPECT_EQ(model.resolutionIndex(), 2);
  for (int index : {-1, 2, 7}) {
    model.chooseFrameRate(index);
    model.chooseDisplay(index);
  }
  model.chooseResolution(3);
  EXPECT_EQ(session->target_fps.get(), 60);
  EXPECT_EQ(session->resolution.get(), session::CaptureResolution::full_hd);
  EXPECT_EQ(session->selected_display.get(), kDisplay);
}

TEST_F(ViewModelsTest, TheSettingsCardLocksWhileHostingAndStopSharingEndsIt) {
  SessionViewModel model(*session);
  EXPECT_EQ(model.settingsOpacity(), 1.0);
  int changes = 0;
  QObject::connect(&model, &SessionViewModel::changed, [&] { ++changes; });
  hostReady();
  EXPECT_TRUE(model.isHosting());
  EXPECT_EQ(model.settingsOpacity(), 0.6);
  EXPECT_GT(changes, 0);
  model.stopSharing();
  EXPECT_FALSE(model.isHosting());
  EXPECT_EQ(model.state(), "Sharing stopped");
  EXPECT_EQ(model.settingsOpacity(), 1.0);
}

TEST_F(ViewModelsTest, TheRootFollowsTheUpdatePolicyAndItsMessage) {
  RootViewModel root(*session);
  int changes = 0;
  QObject::connect(&root, &RootViewModel::changed, [&] { ++changes; });
  EXPECT_EQ(root.screen(), "signedOut");
  EXPECT_EQ(root.traySymbol(), "display.2");
  session->update_gate().refresh();
  ASSERT_TRUE(http.respond(200, R"({"minimum_build":999999,"message":"Get the new build."})"));
  EXPECT_EQ(root.screen(), "updateRequired");
  EXPECT_EQ(root.updateMessage(), "Get the new build.");
  EXPECT_EQ(root.traySymbol(), "exclamationmark.arrow.circlepath");
  EXPECT_GT(changes, 0);
  EXPECT_EQ(root.columnWidth(false, 900, 700), 860);
}

TEST_F(ViewModelsTest, HostingAndPairingPassThroughToTheSession) {
  SessionViewModel model(*session);
  EXPECT_EQ(model.invitationUrl(), "");
  model.startHosting();
  pump();
  EXPECT_TRUE(model.isHosting());
  EXPECT_TRUE(model.invitationUrl().startsWith("kestrelvane://pair?")) << model.invitationUrl().toStdString();
  model.stopSharing();
  EXPECT_EQ(model.invitationUrl(), "");
  viewerAsks();
  EXPECT_EQ(model.pendingPeer(), "Pocket Viewer");
  model.declinePendingRequest();
  EXPECT_EQ(model.pendingPeer(), "");
}

TEST_F(ViewModelsTest, PermissionsFollowTheProbe) {
  PermissionsViewModel model(session->permissions());
  model.refresh(false);
  EXPECT_TRUE(model.captureAllowed());
  EXPECT_TRUE(model.inputAllowed());
  int changes = 0;
  QObject::connect(&model, &PermissionsViewModel::changed, [&] { ++changes; });
  probe.input = false;
  model.requestAccessibility();
  EXPECT_FALSE(model.inputAllowed());
  EXPECT_EQ(changes, 1);
}

TEST_F(ViewModelsTest, TheAccountSignedOutHasNoAvatar) {
  AccountViewModel account(session->account());
  EXPECT_FALSE(account.signedIn());
  EXPECT_EQ(account.avatarName(), "");
  EXPECT_EQ(account.popoverText(), "Signed in");
  EXPECT_FALSE(account.isBusy());
  EXPECT_EQ(account.errorText(), "");
  EXPECT_EQ(account.emailCodeAddress(), "");
  account.signOut();  // harmless while nobody is signed in
  EXPECT_FALSE(account.signedIn());
}

class ClockedController : public UpdateController {
 public:
  std::optional<Date> last;
  bool automaticallyChecksForUpdates() const override { return false; }
  void setAutomaticallyChecksForUpdates(bool) override {}
  std::optional<Date> lastUpdateCheckDate() const override { return last; }
  void checkForUpdates() override {}
};

TEST(UpdaterViewModel, MeasuresTheLastCheckAgainstTheInjectedClockAndOpensTheDownloadPage) {
  auto owned = std::make_unique<ClockedController>();
  ClockedController& controller = *owned;
  AppUpdater updater(std::move(owned), "1.4", "212");
  Date now = Date::fromUnix(1'800'000'000);
  std::vector<QUrl> opened;
  UpdaterViewModel model(updater, [&] { return now; }, [&](const QUrl& url) { opened.push_back(url); });
  EXPECT_TRUE(model.hasController());
  EXPECT_EQ(model.versionText(), "Version 1.4 (212)");
  EXPECT_EQ(model.lastCheckText(), "Not checked yet");
  controller.last = now.adding(-120);
  EXPECT_EQ(model.lastCheckText(), "Last checked 2 minutes ago");
  now = now.adding(86400);
  EXPECT_EQ(model.lastCheckText(), "Last checked yesterday");
  model.openDownloadPage();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://kestrelvane.app/mac"));
  EXPECT_EQ(model.downloadLinkTitle(), "Download from kestrelvane.app");
}

// The relative date follows the user's locale.
TEST(UpdaterViewModel, TheLastCheckIsSaidInTheUsersLocale) {
  auto owned = std::make_unique<ClockedController>();
  ClockedController& controller = *owned;
  AppUpdater updater(std::move(owned), "1.4", "212");
  const Date now = Date::fromUnix(1'800'000'000);
  UpdaterViewModel model(updater, [&] { return now; }, [](const QUrl&) {});
  controller.last = now.adding(-120);
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(model.lastCheckText(), "Last checked vor 2 Minuten");
  QLocale::setDefault(QLocale::c());  // none chosen: US English
  EXPECT_EQ(model.lastCheckText(), "Last checked 2 minutes ago");
  QLocale::setDefault(QLocale::system());
}

}  // namespace
}  // namespace kv::ui
