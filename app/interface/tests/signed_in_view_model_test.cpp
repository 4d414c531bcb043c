// The signed-in window's view model over a host session whose services are all faked: the
// request card of a new account device with its check code, approving and forgetting it, the
// auto-approve switch on the session's clock, the desktop snapshot for the card, and this
// computer's code after a failed read.

#include "app/interface/signed_in_view_model.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "app/interface/kit.h"
#include "app/session/tests/host_session_fixture.h"
#include "core/dynamic_display_picker.h"
#include "transport/signalling/auto_approval.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/identity_code.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace kv::ui {
namespace {

core::Json signInAnswer() {
  return core::Json{{"localId", "u1"}, {"idToken", "id-1"}, {"refreshToken", "refresh-1"}, {"expiresIn", "3600"}};
}

Bytes jpegOf(const QColor& colour) {
  QImage image(48, 30, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 90);
  return Bytes(data.begin(), data.end());
}

class SignedInViewModelTest : public ::testing::Test, public session::HostSessionFixture {
 protected:
  void SetUp() override {
    make();
    ASSERT_TRUE(http.respond(200, R"({"minimum_build":1})"));
  }

  // A model on the fixture's clock, with a snapshot taker the test answers itself.
  std::unique_ptr<SignedInViewModel> model() {
    SignedInViewModel::Options options;
    options.clock = [this] { return loop.now(); };
    options.snapshot = [this](std::uint32_t id, int width, std::function<void(std::optional<Bytes>)> done) {
      EXPECT_EQ(width, 480);
      snapshots.push_back({id, std::move(done)});
    };
    options.date_style = {"en_US", "UTC"};
    options.copy_text = [this](const QString& text) { copied.push_back(text); };
    return std::make_unique<SignedInViewModel>(*session, options);
  }

  struct Snapshot {
    std::uint32_t display;
    std::function<void(std::optional<Bytes>)> done;
  };
  std::vector<Snapshot> snapshots;
  QStringList copied;
};

TEST_F(SignedInViewModelTest, ANewAccountDeviceShowsItsCheckCodeIsApprovedListedAndForgotten) {
  auto m = model();
  session->account().adoptSignIn(signInAnswer(), std::nullopt);
  EXPECT_TRUE(m->approvedViewers().isEmpty());
  session->account().on_connect_request(backend::AccountDevice{"ipad-1", "Kim's iPad", backend::AccountDevice::Kind::ios, {}});
  pump();
  EXPECT_EQ(m->statusText(), "Connecting to Kim's iPad\u2026");
  EXPECT_TRUE(m->showsSpinner());
  EXPECT_FALSE(m->showsSharingPanel());  // the invitation went to the device, not to the screen
  EXPECT_EQ(m->sharingContent(), "invitation");
  viewer->connect(*session->peer().pairing_invitation(), std::nullopt);
  pump();

  ASSERT_TRUE(session->pending_is_new_device.get());
  EXPECT_TRUE(m->showsSharingPanel());
  EXPECT_EQ(m->sharingContent(), "request");
  EXPECT_EQ(m->requestTitle(), "Allow Pocket Viewer to view and control your Mac?");
  EXPECT_EQ(m->requestDetail(), "It hasn't connected to this Mac before. Once you allow it, it connects with one tap.");
  const Bytes identity = signalling::loadOrCreateIdentityKey(viewer_store).publicKey().raw();
  EXPECT_EQ(m->requestCodeLine().toStdString(),
            "Check Settings on the device: its code should be " + signalling::IdentityCode::make(identity) + ".");
  EXPECT_EQ(m->requestSpacing(), 4);

  m->approve();
  pump();
  ASSERT_TRUE(session->is_streaming.get());
  EXPECT_EQ(m->chipText(), "Sharing");
  EXPECT_EQ(m->statusText(), "Sharing with Kim's iPad \u00B7 you can keep using this Mac");
  const QVariantList approved = m->approvedViewers();
  ASSERT_EQ(approved.size(), 1);
  EXPECT_EQ(approved[0].toMap()["name"].toString(), "Pocket Viewer");
  EXPECT_EQ(approved[0].toMap()["approvedText"].toString().toStdString().rfind("Approved ", 0), 0u);
  EXPECT_FALSE(approved[0].toMap()["hairline"].toBool());

  // An index out of range changes nothing; a listed one loses its trust and the list is re-read.
  m->forget(5);
  EXPECT_EQ(session->trusted_viewers().viewers("u1").size(), 1u);
  m->forget(0);
  EXPECT_TRUE(session->trusted_viewers().viewers("u1").empty());
  EXPECT_TRUE(m->approvedViewers().isEmpty());
}

TEST_F(SignedInViewModelTest, AScannedViewersRequestShowsTheNameAloneAndCopyLinkCopiesTheUrl) {
  auto m = model();
  hostReady();
  EXPECT_EQ(m->sharingContent(), "invitation");
  EXPECT_TRUE(m->qrSource().startsWith("image://kvqr/"));
  m->copyLink();
  ASSERT_EQ(copied.size(), 1);
  EXPECT_EQ(copied[0].toStdString(), *session->invitation_url.get());
  viewer->connect(*session->peer().pairing_invitation(), std::nullopt);
  pump();
  EXPECT_EQ(m->requestTitle(), "Allow this device to view and control your Mac?");
  EXPECT_EQ(m->requestDetail(), "Pocket Viewer");
  EXPECT_TRUE(m->requestDetailIsName());
  EXPECT_EQ(m->requestCodeLine(), "");
  m->decline();
  EXPECT_FALSE(session->pending_peer.get());
  // The declined attempt is torn down: no invitation any more, only the status row.
  EXPECT_FALSE(session->invitation_url.get());
  EXPECT_EQ(m->sharingContent(), "status");
}

TEST_F(SignedInViewModelTest, TheAutoApproveSwitchStoresSevenDaysAndTurnsItselfOffASecondAfter) {
  auto m = model();
  EXPECT_FALSE(m->autoApproveOn());
  EXPECT_EQ(m->autoApproveText(), "Off \u00B7 each new device asks here first");
  loop.advance(100);
  const Date switched = loop.now();
  m->setAutoApprove(true);
  EXPECT_EQ(defaults.date(signalling::AutoApproval::kKey), switched.adding(604'800));
  EXPECT_TRUE(m->autoApproveOn());
  EXPECT_EQ(m->autoApproveText().toStdString().rfind("On until ", 0), 0u);
  // Off and on again: the seven days start from the second switch-on.
  m->setAutoApprove(false);
  EXPECT_FALSE(defaults.date(signalling::AutoApproval::kKey));
  EXPECT_FALSE(m->autoApproveOn());
  loop.advance(50);
  m->setAutoApprove(true);
  const Date deadline = switched.adding(50 + 604'800);
  EXPECT_EQ(session->auto_approve_until.get(), deadline);
  loop.advance(604'800 + 0.75);
  EXPECT_TRUE(m->autoApproveOn());
  loop.advance(0.25);
  EXPECT_FALSE(m->autoApproveOn());
  EXPECT_EQ(m->autoApproveText(), "Off \u00B7 each new device asks here first");
  EXPECT_FALSE(defaults.date(signalling::AutoApproval::kKey));
}

TEST_F(SignedInViewModelTest, ALateSnapshotOfADisplayNoLongerSelectedIsDropped) {
  auto m = model();
  int changes = 0;
  QObject::connect(m.get(), &SignedInViewModel::wallpaperChanged, [&] { ++changes; });
  m->refreshWallpaper();
  session->setSelectedDisplay(8);
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].display, kDisplay);
  EXPECT_EQ(snapshots[1].display, 8u);
  snapshots[0].done(jpegOf(Qt::red));  // late: display 8 is selected now
  EXPECT_EQ(m->wallpaperSource(), "");
  EXPECT_EQ(changes, 0);
  snapshots[1].done(std::nullopt);  // no picture: the card keeps what it shows
  EXPECT_EQ(m->wallpaperSource(), "");
  m->refreshWallpaper();
  snapshots[2].done(jpegOf(QColor(40, 90, 200)));
  ASSERT_NE(m->wallpaperSource(), "");
  EXPECT_EQ(changes, 1);
  // Decoded, blurred (opaque to the edges) and a little more saturated.
  const QImage& picture = m->wallpaper();
  ASSERT_EQ(picture.size(), QSize(48, 30));
  const QColor corner = picture.pixelColor(0, 0), centre = picture.pixelColor(24, 15);
  EXPECT_EQ(corner.alpha(), 255);
  EXPECT_NEAR(corner.blue(), centre.blue(), 3);
  EXPECT_GT(centre.blue() - centre.red(), 200 - 40 - 8);
  // Data that does not decode leaves the card on its gradient.
  m->refreshWallpaper();
  snapshots[3].done(Bytes{1, 2, 3});
  EXPECT_EQ(m->wallpaperSource(), "");
}

TEST_F(SignedInViewModelTest, ThisMacsCodeAppearsOnceTheIdentityKeyCanBeRead) {
  auto m = model();
  host_store.forceStatus(platform::FakeSecretStore::Operation::copy, true, platform::kSecretIoError, 1);
  int changes = 0;
  QObject::connect(m.get(), &SignedInViewModel::changed, [&] { ++changes; });
  // Read off the interface thread: nothing at first; the failed read is tried again at a later call.
  EXPECT_EQ(m->identityCode(), "");
  ASSERT_TRUE(test_support::waitUntil(loop, [&] { return !m->identityCode().isEmpty(); }));
  EXPECT_EQ(changes, 1);
  EXPECT_GE(host_store.callCount(platform::FakeSecretStore::Operation::copy, true), 2u);
  const QString code = m->identityCode();
  EXPECT_EQ(code.size(), 14);
  EXPECT_EQ(code.toStdString(),
            signalling::IdentityCode::make(signalling::loadOrCreateIdentityKey(host_store).publicKey().raw()));
}

TEST_F(SignedInViewModelTest, TheStreamSummaryComesFromTheListedDisplaysWithoutAskingTheSystem) {
  auto m = model();
  int changes = 0;
  QObject::connect(m.get(), &SignedInViewModel::changed, [&] { ++changes; });
  session->refreshDisplays();
  pump();
  const int reads = capture_source->mode_size_reads;
  // Bindings read the summary again at every change: none of those reads waits for the
  // display system (an X server round trip on the interface thread).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->streamSummary(), "Streams 2160 \u00D7 1350 pixels at up to 120 frames per second.");
  EXPECT_EQ(capture_source->mode_size_reads, reads);
  // A new mode comes with the next list of displays, and the summary follows it.
  capture_source->mode_sizes[kDisplay] = core::IntSize{1440, 900};
  const int changes_before = changes;
  session->refreshDisplays();
  pump();
  EXPECT_GT(changes, changes_before);
  EXPECT_EQ(m->streamSummary(), "Streams 1440 \u00D7 900 pixels at up to 120 frames per second.");
}

TEST_F(SignedInViewModelTest, PermissionsSummaryAndFooter) {
  auto m = model();
  session->refreshDisplays();
  pump();
  EXPECT_TRUE(m->permissionsReady());
  // Ready, but the account's service not heard from yet: the chip says what the devices header
  // says, never "Online" beside "Reaching account".
  ASSERT_TRUE(m->devicesReaching());
  EXPECT_EQ(m->chipText(), "Reaching account");
  session->account().adoptSignIn(signInAnswer(), std::nullopt);
  pump();
  EXPECT_EQ(m->chipText(), "Reaching account");
  ASSERT_FALSE(sockets.opened.empty());
  sockets.opened.back()->receive("pong");
  EXPECT_FALSE(m->devicesReaching());
  EXPECT_EQ(m->chipText(), "Online");
  // 1440 × 900 points at 2880 × 1800 pixels, balanced scale: 2160 × 1350.
  EXPECT_EQ(m->streamSummary(), "Streams 2160 \u00D7 1350 pixels at up to 120 frames per second.");
  EXPECT_EQ(m->signedInAsText(), "");
  probe.input = false;
  session->permissions().refresh(false);
  EXPECT_FALSE(m->permissionsReady());
  EXPECT_EQ(m->chipText(), "Setup needed");
  EXPECT_EQ(m->inputRow()["showsAllow"].toBool(), true);
  EXPECT_EQ(m->captureRow()["showsAllow"].toBool(), false);
  EXPECT_EQ(m->reopenHint(), "Granted in System Settings? It is picked up when you return.");
  EXPECT_FALSE(m->showsReopen());

  // With Screen Recording allowed, nothing is asked.
  m->askForScreenRecordingOnce();
  EXPECT_FALSE(session->permissions().has_asked);
}

TEST(SignedInViewModelPermissions, ScreenRecordingIsAskedForOncePerRunWhileMissing) {
  session::HostSessionFixture f;
  f.probe.capture = false;
  f.make();
  ASSERT_TRUE(f.http.respond(200, R"({"minimum_build":1})"));
  SignedInViewModel m(*f.session, {});
  EXPECT_TRUE(m.showsReopen());
  EXPECT_EQ(m.reopenHint(), "Just turned on Screen Recording? macOS applies it when Kestrelvane reopens.");
  EXPECT_EQ(m.chipText(), "Setup needed");
  EXPECT_EQ(m.chipColor(), toQColor(palette::orange));
  m.askForScreenRecordingOnce();
  EXPECT_TRUE(f.session->permissions().has_asked);
  EXPECT_TRUE(f.session->permissions().is_probing());  // the asking: a probe of the screen's content
  f.pump();
  // The probe found displays to share: allowed after all.
  EXPECT_TRUE(m.permissionsReady());
}

// "Check again" re-reads the permissions (probing the screen's content while capture still
// reads as missing) and then reloads the display list: a grant made meanwhile lists the
// displays at once; otherwise the probe's answer lets them in.
TEST(SignedInViewModelPermissions, CheckAgainRereadsThePermissionsThenReloadsTheDisplays) {
  for (const bool granted_meanwhile : {true, false}) {
    SCOPED_TRACE(granted_meanwhile ? "granted in the meantime" : "still missing");
    session::HostSessionFixture f;
    f.probe.capture = false;
    f.make();
    ASSERT_TRUE(f.http.respond(200, R"({"minimum_build":1})"));
    SignedInViewModel m(*f.session, {});
    f.pump();
    ASSERT_TRUE(f.session->displays.get().empty());
    f.probe.capture = granted_meanwhile;
    const int reads = f.probe.capture_calls;
    m.checkPermissionsAgain();
    EXPECT_GT(f.probe.capture_calls, reads);
    EXPECT_EQ(f.session->permissions().is_probing(), !granted_meanwhile);
    EXPECT_EQ(f.session->permissions().capture_allowed.get(), granted_meanwhile);
    f.pump();
    EXPECT_TRUE(f.session->permissions().capture_allowed.get());
    EXPECT_FALSE(f.session->displays.get().empty());
    EXPECT_TRUE(m.permissionsReady());
  }
}

// The This Mac card's "End Dynamic Mode": shown while the viewer's own display is in use, and
// ending it takes the display away and hides the button.
TEST(SignedInViewModelDynamic, EndDynamicModeShowsWhileTheViewersDisplayIsInUseAndEndsIt) {
  session::HostSessionFixture f;
  const core::IntSize size = *core::DynamicDisplayPicker::size(393, 852, core::DynamicDisplaySize::standard, std::nullopt);
  const core::DesktopRect beside{1440, 0, double(size.width), double(size.height)};
  f.capture_source->content.displays.push_back(machine::CaptureDisplay{500, beside});  // the fake factory's first id
  f.capture_source->bounds[500] = beside;
  f.capture_source->mode_sizes[500] = core::IntSize{size.width * 2, size.height * 2};
  f.make();
  ASSERT_TRUE(f.http.respond(200, R"({"minimum_build":1})"));
  SignedInViewModel m(*f.session, {});
  f.connected();
  EXPECT_FALSE(m.showsEndDynamic());

  core::DisplayRequest request;
  request.action = core::DisplayRequest::Action::set_dynamic;
  request.viewer_width = 393;
  request.viewer_height = 852;
  request.dynamic_size = core::DynamicDisplaySize::standard;
  request.screens = core::DynamicScreens::beside_mac;
  f.viewer->requestDisplay(request);
  for (int step = 0; step < 40 && !m.showsEndDynamic(); ++step) {
    f.carryControl();
    f.loop.advance(0.05);
  }
  ASSERT_TRUE(m.showsEndDynamic());
  ASSERT_TRUE(f.virtual_displays.last && f.virtual_displays.last->alive);

  m.endDynamicDisplay();  // what the button calls
  for (int step = 0; step < 40 && f.virtual_displays.last->alive; ++step) {
    f.carryControl();
    f.loop.advance(0.05);
  }
  EXPECT_FALSE(f.virtual_displays.last->alive);
  EXPECT_FALSE(m.showsEndDynamic());
  EXPECT_TRUE(f.session->is_hosting.get());  // the viewer stays, on the display it had before
}

}  // namespace
}  // namespace kv::ui
