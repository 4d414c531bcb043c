// The pairing road in the signed-in main window, as a person walks it, on a private X server
// against the stand-in service: "Create invitation", the QR code read back from a picture of
// the window, the kestrelvane-viewer program pairing from what it says, the request card,
// "Allow control" (or "Decline"), the figures while streaming and "Stop sharing"; then the
// approved viewers and the auto-approve switch. Pictures of each state land in the build's
// test-artifacts folder.

#include <QClipboard>
#include <QDateTime>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/interface/network_presenters.h"
#include "app/interface/network_view_model.h"
#include "app/shell/tests/window_test_support.h"
#include "platform/encoding.h"
#include "testing/output_lines.h"
#include "testing/x11_test_client.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/auto_approval.h"
#include "transport/signalling/trusted_viewers.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace kv::shell {
namespace {

// What zbarimg reads in a picture (its bytes as they are), or "" when it finds no code.
std::string decodeQr(const std::filesystem::path& png) {
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-Sbinary", "-q", QString::fromStdString(png.string())});
  if (!zbar.waitForFinished(20'000)) return {};
  std::string text = zbar.readAllStandardOutput().toStdString();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class PairingWindowTest : public WindowTest {
 protected:
  // A desktop picture for the card's blurred background: blue on the left turning to orange on
  // the right. Its pixmap lives as long as the client that made it: until every case has run.
  static void SetUpTestSuite() {
    wallpaper_client_ = std::make_unique<test_support::X11TestClient>(testDisplayName());
    wallpaper_client_->publishWallpaper(1280, 900, [](int x, int) {
      const std::uint32_t t = static_cast<std::uint32_t>(x * 255 / 1280);
      return (t << 16) | ((60 + t / 3) << 8) | (255 - t);
    });
  }
  static void TearDownTestSuite() { wallpaper_client_.reset(); }

  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    work_ = std::filesystem::temp_directory_path() / ("kv-pairing-window-" + platform::Uuid::random().text());
    std::filesystem::create_directories(work_);
    ASSERT_NO_FATAL_FAILURE(open(standInOptions()));
    ASSERT_NO_FATAL_FAILURE(signIn("pat@example.com"));
    ASSERT_TRUE(spin([&] { return shown("thisMacCard") != nullptr; }));
  }

  void TearDown() override {
    stopViewer();
    WindowTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }

  // The colour at the centre of an item in a picture of the window.
  static QColor colourAt(const QImage& image, QQuickItem* item) {
    return image.pixelColor(sceneCentre(item).toPoint());
  }
  static void expectColour(const QColor& seen, const QColor& expected, int tolerance = 6) {
    EXPECT_NEAR(seen.red(), expected.red(), tolerance) << seen.name().toStdString() << " vs " << expected.name().toStdString();
    EXPECT_NEAR(seen.green(), expected.green(), tolerance) << seen.name().toStdString();
    EXPECT_NEAR(seen.blue(), expected.blue(), tolerance) << seen.name().toStdString();
  }

  // Clicks "Create invitation" and reads the QR code back from a picture of the window.
  std::string inviteAndScan(const std::string& picture) {
    click("createInvitationButton");
    if (!spin([&] {
          QQuickItem* qr = shown("qrImage");
          return qr && qr->property("status").toInt() == 1 /* Image.Ready */ && host().invitation_url.get();
        })) {
      ADD_FAILURE() << "no QR code; error: " << host().error_message->value_or("");
      return {};
    }
    reveal(shown("qrFrame"));
    const QImage image = grab(picture);
    // The code's white frame: a ring of white around the modules.
    QQuickItem* frame = shown("qrFrame");
    const QPointF corner = frame->mapToScene(QPointF(0, 0));
    for (const QPointF at : {QPointF(5, frame->height() / 2), QPointF(frame->width() / 2, 5),
                             QPointF(frame->width() - 5, frame->height() / 2), QPointF(frame->width() / 2, frame->height() - 5)}) {
      expectColour(image.pixelColor((corner + at).toPoint()), Qt::white, 0);
    }
    return decodeQr(artifactPath(picture));
  }

  void startViewer(const std::string& url) {
    viewer_lines_.clear();
    QObject::disconnect(&viewer_, nullptr, nullptr, nullptr);
    test_support::collectOutputLines(viewer_, viewer_lines_);
    ASSERT_TRUE(startLoopbackViewer(viewer_, KV_VIEWER_BINARY, work_ / "viewer", "Pocket Viewer", url));
  }

  void stopViewer() {
    if (viewer_.state() == QProcess::NotRunning) return;
    viewer_.kill();
    viewer_.waitForFinished(5000);
  }

  bool viewerPrinted(const std::string& prefix) const {
    return std::any_of(viewer_lines_.begin(), viewer_lines_.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  std::string viewerLines() const {
    std::string all;
    for (const auto& line : viewer_lines_) all += "  " + line + "\n";
    return all;
  }

  // Up to the request card of a viewer that scanned the window's QR code.
  void viewerAsks(const std::string& picture) {
    const std::string url = inviteAndScan(picture);
    ASSERT_FALSE(url.empty());
    ASSERT_EQ(url, *host().invitation_url.get());
    startViewer(url);
    ASSERT_TRUE(spin([&] { return shown("requestCard") != nullptr; }, 30)) << "viewer:\n" << viewerLines();
  }

  static inline std::unique_ptr<test_support::X11TestClient> wallpaper_client_;
  std::filesystem::path work_;
  QProcess viewer_;
  std::vector<std::string> viewer_lines_;
};

const QColor kGreen = QColor::fromRgbF(0.4, 0.8, 0.52);
const QColor kAmber = QColor::fromRgbF(0.93, 0.72, 0.4);

TEST_F(PairingWindowTest, AViewerPairsFromTheQrCodeOnTheScreenIsAllowedStreamsAndIsStopped) {
  // Idle: ready to share, the chip green once the account's service is reached.
  EXPECT_TRUE(spin([&] { return text("thisMacChipText") == "Online"; }, 10)) << text("thisMacChipText").toStdString();
  EXPECT_EQ(text("thisMacStatus"), "Ready \u00B7 your iPhone can connect with one tap");
  EXPECT_EQ(shown("sharingPanel"), nullptr);
  // The card's background: the desktop's picture, blurred, darker towards the bottom.
  ASSERT_TRUE(spin([&] { return shown("thisMacWallpaper") != nullptr; }, 10));
  QImage idle = grab("window_idle.png");
  expectColour(colourAt(idle, shown("thisMacChipDot")), kGreen);
  QQuickItem* card = shown("thisMacCard");
  const QPoint left = card->mapToScene(QPointF(40, 70)).toPoint(), right = card->mapToScene(QPointF(card->width() - 40, 70)).toPoint();
  EXPECT_GT(idle.pixelColor(left).blue(), idle.pixelColor(left).red() + 40);    // blue on the left
  EXPECT_GT(idle.pixelColor(right).red(), idle.pixelColor(right).blue() + 40);  // orange on the right
  EXPECT_LT(idle.pixelColor(card->mapToScene(QPointF(card->width() / 2, card->height() - 8)).toPoint()).value(),
            idle.pixelColor(card->mapToScene(QPointF(card->width() / 2, 8)).toPoint()).value());

  const std::string url = inviteAndScan("window_invitation.png");
  ASSERT_FALSE(url.empty()) << "zbarimg found no code in window_invitation.png";
  EXPECT_EQ(url, *host().invitation_url.get());
  EXPECT_EQ(text("thisMacChipText"), "Waiting");
  EXPECT_EQ(text("thisMacStatus"), "Waiting for a device to scan the invitation");
  EXPECT_EQ(text("invitationTitle"), "Scan with Kestrelvane on your iPhone");
  EXPECT_EQ(text("invitationExpiry"), "Expires after 2 minutes.");
  expectColour(colourAt(window()->grabWindow(), shown("thisMacChipDot")), kAmber);
  // "Copy link" puts the invitation's URL, and only it, on the clipboard.
  QGuiApplication::clipboard()->setText("something earlier");
  click("copyLinkButton");
  EXPECT_TRUE(spin([&] { return QGuiApplication::clipboard()->text().toStdString() == url; }, 5))
      << QGuiApplication::clipboard()->text().toStdString();

  startViewer(url);
  ASSERT_TRUE(spin([&] { return shown("requestCard") != nullptr; }, 30)) << "viewer:\n" << viewerLines();
  // A scanned invitation: the question without the name, then the name on its own line.
  EXPECT_EQ(text("requestTitle"), "Allow this device to view and control your Mac?");
  EXPECT_EQ(text("requestDetail"), "Pocket Viewer");
  EXPECT_EQ(shown("requestCode"), nullptr);
  EXPECT_EQ(shown("qrImage"), nullptr);
  EXPECT_EQ(text("thisMacStatus"), "A device is asking to connect");
  reveal(shown("requestCard"));
  grab("window_request.png");

  click("allowControlButton");
  ASSERT_TRUE(spin([&] { return viewerPrinted("frame: "); }, 30)) << "viewer:\n" << viewerLines();
  ASSERT_TRUE(spin([&] { return text("thisMacChipText") == "Sharing"; }));
  EXPECT_EQ(text("thisMacStatus"), "Sharing with a device \u00B7 you can keep using this Mac");
  EXPECT_EQ(shown("sharingPanel"), nullptr);  // gone once the viewer's session is authenticated
  ASSERT_TRUE(spin([&] { return host().captured_fps.get() > 0 && shown("thisMacFigure1"); }, 10));
  EXPECT_TRUE(text("thisMacFigure0").endsWith(" fps")) << text("thisMacFigure0").toStdString();
  EXPECT_TRUE(text("thisMacFigure1").endsWith(" Mbps")) << text("thisMacFigure1").toStdString();
  // The figures change every second; their texts follow in place, not built anew each time (a
  // figure that comes or goes, as the round trip once it is known, may build the row anew).
  const auto figureItems = [&] {
    std::vector<QPointer<QQuickItem>> items;
    while (QQuickItem* item = shown(("thisMacFigure" + std::to_string(items.size())).c_str())) items.emplace_back(item);
    return items;
  };
  const auto figureTexts = [&] {
    QStringList texts;
    for (const auto& item : figureItems()) texts << item->property("text").toString();
    return texts;
  };
  bool compared = false;
  for (int change = 0; change < 5 && !compared; ++change) {
    const auto before = figureItems();
    const QStringList texts_before = figureTexts();
    ASSERT_TRUE(spin([&] { return figureTexts() != texts_before; }, 30)) << texts_before.join(" ").toStdString();
    if (figureItems().size() != before.size()) continue;
    compared = true;
    EXPECT_EQ(figureItems(), before) << "the figures were made anew: " << texts_before.join(" ").toStdString() << " -> "
                                     << figureTexts().join(" ").toStdString();
  }
  EXPECT_TRUE(compared) << "the number of figures kept changing";
  EXPECT_TRUE(text("streamSummary").endsWith(" Stop sharing to change these.")) << text("streamSummary").toStdString();
  reveal(shown("thisMacCard"));
  QImage streaming = grab("window_streaming.png");
  expectColour(colourAt(streaming, shown("thisMacChipDot")), kGreen);
  EXPECT_TRUE(host().trusted_viewers().viewers(host().account().user.get()->uid).empty());  // nothing for a QR viewer

  click("stopSharingButton");
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }));
  EXPECT_EQ(host().state.get(), "Sharing stopped");
  EXPECT_FALSE(host().is_streaming.get());
  EXPECT_FALSE(host().authorized_epoch().has_value());
  EXPECT_TRUE(spin([&] { return text("thisMacChipText") == "Online"; }));
  EXPECT_TRUE(text("streamSummary").endsWith("frames per second.")) << text("streamSummary").toStdString();
  EXPECT_TRUE(shown("createInvitationButton"));
}

// The network panel's viewer half comes from the report the live viewer sent over the session,
// read when the panel is shown; nothing is injected.
TEST_F(PairingWindowTest, TheNetworkPanelShowsTheReportOfTheConnectedViewer) {
  ASSERT_NO_FATAL_FAILURE(viewerAsks("window_network_invitation.png"));
  click("allowControlButton");
  ASSERT_TRUE(spin([&] { return viewerPrinted("frame: ") && host().is_streaming.get(); }, 30)) << "viewer:\n" << viewerLines();
  ASSERT_TRUE(spin([&] { return host().peer().remote_network().has_value(); }, 20)) << "viewer:\n" << viewerLines();
  const signalling::NetworkReport report = *host().peer().remote_network();
  app_->interface().networkModel().appear();  // what showing the panel does
  ASSERT_TRUE(spin([&] { return isShown("networkViewerSummary"); }, 5));
  EXPECT_TRUE(app_->interface().networkModel().hasViewer());
  const ui::NetworkSummaryLook look = ui::networkSummary(report, ui::viewerDeviceName(report));
  EXPECT_EQ(text("networkViewerTitle").toStdString(), look.title);
  EXPECT_EQ(text("networkViewerConnected").toStdString(), "Connected " + ui::viewerDeviceName(report));
  click("stopSharingButton");
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }));
}

TEST_F(PairingWindowTest, DeclineSendsTheViewerAway) {
  ASSERT_NO_FATAL_FAILURE(viewerAsks("window_decline_invitation.png"));
  click("declineButton");
  ASSERT_TRUE(spin([&] { return viewerPrinted("status: Pairing declined by host"); }, 20)) << "viewer:\n" << viewerLines();
  EXPECT_TRUE(spin([&] { return shown("requestCard") == nullptr; }));
  EXPECT_FALSE(host().pending_peer.get());
  EXPECT_FALSE(host().is_streaming.get());
}

// The request card goes once answered, and the focus it held comes back to the card's action:
// "Create invitation" after "Decline", "Stop sharing" once the allowed viewer is in; marked, as
// the keyboard pressed them.
TEST_F(PairingWindowTest, TheFocusComesBackToTheCardsActionAfterDeclineAndAllow) {
  QQuickWindow* const main = window();
  const auto pressWithKeyboard = [&](const char* name) {
    QQuickItem* button = shown(name);
    ASSERT_TRUE(button) << name;
    reveal(button);
    button->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_EQ(main->activeFocusItem(), button);
    QTest::keyClick(main, Qt::Key_Return);
  };
  const auto focusedName = [&] {
    QQuickItem* item = main->activeFocusItem();
    return item ? item->objectName() : QString("<none>");
  };
  const auto marked = [](QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == "focusRing") return child->isVisible();
    }
    return false;
  };

  ASSERT_NO_FATAL_FAILURE(viewerAsks("window_focus_decline_invitation.png"));
  ASSERT_NO_FATAL_FAILURE(pressWithKeyboard("declineButton"));
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && shown("requestCard") == nullptr; }, 20)) << "viewer:\n" << viewerLines();
  EXPECT_TRUE(spin([&] { return focusedName() == "createInvitationButton"; }, 5)) << focusedName().toStdString();
  ASSERT_TRUE(main->activeFocusItem());
  EXPECT_TRUE(marked(main->activeFocusItem()));
  grab("window_focus_after_decline.png");
  stopViewer();

  ASSERT_NO_FATAL_FAILURE(viewerAsks("window_focus_allow_invitation.png"));
  ASSERT_NO_FATAL_FAILURE(pressWithKeyboard("allowControlButton"));
  ASSERT_TRUE(spin([&] { return host().is_streaming.get() && shown("sharingPanel") == nullptr; }, 30)) << "viewer:\n" << viewerLines();
  EXPECT_TRUE(spin([&] { return focusedName() == "stopSharingButton"; }, 5)) << focusedName().toStdString();
  ASSERT_TRUE(main->activeFocusItem());
  EXPECT_TRUE(marked(main->activeFocusItem()));
  grab("window_focus_after_allow.png");
  click("stopSharingButton");
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }));
}

TEST_F(PairingWindowTest, TheAccountsPhonesAndTabletsAreListedAndOneThatAsksShowsConnecting) {
  // Until the account's presence connection is up, the header says it is reaching it.
  ASSERT_TRUE(spin([&] { return host().account().is_online.get() || text("devicesHeaderText") == "Reaching account"; }));
  ASSERT_TRUE(spin([&] { return text("devicesHeaderText") == "None signed in"; })) << text("devicesHeaderText").toStdString();
  EXPECT_EQ(text("emptyDevicesStep2"), "Sign in as pat@example.com");
  const std::string devices =
      R"({"kind":"devices","devices":[{"id":"ipad-1","name":"Kim's iPad","kind":"ios"},)"
      R"({"id":"mac-2","name":"Studio","kind":"mac"},{"id":"iphone-1","name":"Lee's iPhone","kind":"ios"}]})";
  ASSERT_GE(standin_.presenceSend(control_loop_, tenant_, devices), 1);
  ASSERT_TRUE(spin([&] { return text("devicesHeaderText") == "2 signed in"; })) << text("devicesHeaderText").toStdString();
  EXPECT_EQ(shown("emptyDevices"), nullptr);
  // Two rows, one hairline between them; the other Mac is not listed.
  std::vector<QString> names, statuses;
  int hairlines = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    if (item->objectName() == "deviceName") names.push_back(item->property("text").toString());
    if (item->objectName() == "deviceStatus") statuses.push_back(item->property("text").toString());
    if (item->objectName() == "deviceHairline") ++hairlines;
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(window()->contentItem());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(hairlines, 1);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "Studio") == names.end());
  for (const QString& status : statuses) EXPECT_EQ(status, "Signed in \u00B7 can connect");

  // Kim's iPad asks to connect: the invitation travels to it, so no QR code shows here.
  ASSERT_GE(standin_.presenceSend(control_loop_, tenant_,
                                  R"({"kind":"connect","from":{"id":"ipad-1","name":"Kim's iPad","kind":"ios"}})"),
            1);
  ASSERT_TRUE(spin([&] { return text("thisMacStatus") == "Connecting to Kim's iPad\u2026"; }))
      << text("thisMacStatus").toStdString();
  EXPECT_TRUE(shown("thisMacSpinner"));
  EXPECT_EQ(shown("sharingPanel"), nullptr);
  EXPECT_EQ(shown("qrImage"), nullptr);
  statuses.clear();
  names.clear();
  hairlines = 0;
  walk(window()->contentItem());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), QString("Connecting")), 1);
  reveal(shown("devicesList"));
  grab("window_account_device_connecting.png");
  click("stopSharingButton");
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get(); }));
  EXPECT_EQ(host().state.get(), "Sharing stopped");
}

TEST_F(PairingWindowTest, ForgettingAnApprovedViewerRemovesItsTrustAndRereadsTheList) {
  const std::string uid = host().account().user.get()->uid;
  auto& trusted = host().trusted_viewers();
  trusted.trust({"Kim's iPad", Bytes(32, 7)}, uid, kv::Date::fromUnix(1797303900));
  trusted.trust({"Lee's iPhone", Bytes(32, 9)}, uid, kv::Date::fromUnix(1797303900));
  host().reloadApprovedViewers();
  ASSERT_TRUE(spin([&] { return shown("approvedViewersPanel") != nullptr; }));
  EXPECT_EQ(text("approvedSectionLabel"), "Approved for one tap");
  EXPECT_EQ(text("approvedViewerDate"), "Approved Dec 15, 2026");  // UTC, US English
  reveal(shown("approvedViewersPanel"));
  grab("window_approved_viewers.png");

  click("forgetButton");  // the first row
  ASSERT_TRUE(spin([&] { return text("approvedViewerName") == "Lee's iPhone"; })) << text("approvedViewerName").toStdString();
  ASSERT_EQ(trusted.viewers(uid).size(), 1u);
  EXPECT_EQ(trusted.viewers(uid)[0].name, "Lee's iPhone");
  click("forgetButton");
  ASSERT_TRUE(spin([&] { return shown("approvedViewersPanel") == nullptr; }));
  EXPECT_EQ(shown("approvedSectionLabel"), nullptr);
  EXPECT_TRUE(trusted.viewers(uid).empty());
}

TEST_F(PairingWindowTest, TheAutoApproveSwitchOpensTheWindowForSevenDays) {
  EXPECT_EQ(text("autoApproveText"), "Off \u00B7 each new device asks here first");
  const double before = kv::Date::fromUnix(QDateTime::currentSecsSinceEpoch()).since_reference;
  click("autoApproveSwitch");
  ASSERT_TRUE(spin([&] { return host().auto_approve_until.get().has_value(); }));
  const double stored = defaults_.date(signalling::AutoApproval::kKey)->since_reference;
  EXPECT_NEAR(stored - before, 604'800, 5);
  EXPECT_TRUE(text("autoApproveText").startsWith("On until ")) << text("autoApproveText").toStdString();
  EXPECT_TRUE(shown("autoApproveSwitch")->property("checked").toBool());
  grab("window_auto_approve_on.png");
  click("autoApproveSwitch");
  ASSERT_TRUE(spin([&] { return !host().auto_approve_until.get().has_value(); }));
  EXPECT_FALSE(defaults_.date(signalling::AutoApproval::kKey).has_value());
  EXPECT_EQ(text("autoApproveText"), "Off \u00B7 each new device asks here first");
  EXPECT_FALSE(shown("autoApproveSwitch")->property("checked").toBool());
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) { return kv::shell::runWindowTests(argc, argv, 1280, 900); }
