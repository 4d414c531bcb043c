// The host session on the manual loop: hosting and its refusals, the pairing decision, the
// watchdog's limits, the once-a-second figures, routing through the lease and the stop paths.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <future>
#include <limits>

#include "app/machine/cursor_watcher.h"
#include "app/machine/desktop_snapshot.h"
#include "app/machine/fake_desktop_picture_source.h"
#include "app/machine/in_use_status.h"
#include "app/machine/remote_input_controller.h"
#include "app/session/session_texts.h"
#include "app/session/tests/host_session_fixture.h"
#include "core/wire_json.h"
#include "platform/encoding.h"
#include "platform/worker_queue.h"
#include "transport/backend/quenda_session.h"
#include "transport/backend/update_gate.h"
#include "transport/signalling/auto_approval.h"
#include "transport/signalling/device_identity.h"
#include "transport/signalling/identity_code.h"
#include "transport/signalling/transport_error.h"

namespace kv::session {
namespace {

using Access = HostSessionTestAccess;

// Puts the fixture's fields in direct reach of the test. Tests that need several independent
// sessions, one per table row, build their own HostSessionFixture instead.
class HostSessionTest : public testing::Test, public HostSessionFixture {};

// The localId "u1" is the signed-in user under which trusted viewers are recorded and looked up
// later.
core::Json signInAnswer() {
  return core::Json{{"localId", "u1"}, {"idToken", "id-1"}, {"refreshToken", "refresh-1"}, {"expiresIn", "3600"}};
}

// Defaults to the first device. Passing another id gives a different device for the hold tests.
backend::AccountDevice ipad(std::string id = "ipad-1", std::string name = "Kim's iPad") {
  return backend::AccountDevice{std::move(id), std::move(name), backend::AccountDevice::Kind::ios, std::nullopt};
}

TEST(StreamProfileTest, EachResolutionAndRateGivesItsProfile) {
  struct Row {
    CaptureResolution resolution;
    std::int64_t fps;
    core::StreamProfile expected;
  };
  // Rates are not always kept: at 1080p, 30 becomes 60 and 90 becomes 120, while Maximum keeps 61
  // but moves to the higher bitrate. The rows pin both the rate steps and the bitrate steps.
  const Row rows[] = {
      {CaptureResolution::maximum, 60, {4096, 2304, 60, "H264", 70'000'000}},
      {CaptureResolution::maximum, 61, {4096, 2304, 61, "H264", 100'000'000}},
      {CaptureResolution::quad_hd, 60, {2560, 1440, 60, "H264", 35'000'000}},
      {CaptureResolution::quad_hd, 120, {2560, 1440, 120, "H264", 50'000'000}},
      {CaptureResolution::full_hd, 30, {1920, 1080, 60, "H264", 12'000'000}},
      {CaptureResolution::full_hd, 60, {1920, 1080, 60, "H264", 12'000'000}},
      {CaptureResolution::full_hd, 90, {1920, 1080, 120, "H264", 20'000'000}},
  };
  for (const Row& row : rows) {
    // Labels each failure with its resolution and rate, so a failing row can be told apart from
    // the others.
    SCOPED_TRACE(std::string(rawValue(row.resolution)) + " @ " + std::to_string(row.fps));
    EXPECT_EQ(streamProfile(row.resolution, row.fps), row.expected);
  }
  EXPECT_EQ(rawValue(CaptureResolution::maximum), "Maximum (native)");
  EXPECT_EQ(rawValue(CaptureResolution::quad_hd), "1440p");
  EXPECT_EQ(rawValue(CaptureResolution::full_hd), "1080p");
}

TEST(StartHostingTest, EachRefusalLeavesTheSessionIdleWithItsText) {
  struct Row {
    const char* name;
    std::function<void(HostSessionFixture&)> arrange;
    const char* expected;
  };
  // Each arrange runs after make() and before startHosting; every refusal must leave the same idle
  // state with its own text.
  const std::vector<Row> rows = {
      {"update required (even with a permission missing)",
       [](HostSessionFixture& b) {
         b.probe.input = false;
         // Answers the policy fetch that make() started. A required build this high leads to an
         // update refusal before the missing input permission is considered.
         ASSERT_TRUE(b.http.respond(200, R"({"minimum_build":999999})"));
         ASSERT_TRUE(b.session->update_required.get());
       },
       texts::kUpdateToShare},
      {"screen capture not allowed", [](HostSessionFixture&) {}, texts::kAllowPermissions},
      {"input not allowed", [](HostSessionFixture& b) { b.probe.input = false; }, texts::kAllowPermissions},
      {"listener cannot start",
       [](HostSessionFixture& b) {
         // Throwing from the address read makes the local listener fail to start.
         b.local_address = []() -> std::string { throw signalling::TransportError::unavailable(); };
       },
       texts::kCouldNotStartLocalSharing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostSessionFixture b;
    // Only the capture row starts without the capture grant; the others are granted before make(),
    // since clearing it afterwards would not take effect.
    b.probe.capture = std::string(row.name) != "screen capture not allowed";  // a grant once seen stays
    b.make();
    row.arrange(b);
    b.session->startHosting();
    b.pump();
    EXPECT_EQ(b.session->error_message.get(), std::optional<std::string>(row.expected));
    EXPECT_FALSE(b.session->is_hosting.get());
    // A refused start publishes no invitation link.
    EXPECT_FALSE(b.session->invitation_url.get());
    EXPECT_EQ(b.session->state.get(), texts::kReadyToShare);
  }
}

// This machine's key read on a queue that the keyring holds while it asks for its password: the
// start returns at once as hosting, and once the store answers it goes on to the invitation, or
// ends as a start that threw.
TEST(StartHostingTest, AStartThatWaitsForTheIdentityKeyGoesOnOrEndsAsARefusalOnceTheStoreAnswers) {
  struct Row {
    const char* name;
    bool readable;
    bool from_account_device;
  };
  const Row rows[] = {
      {"Create invitation, key read", true, false},
      {"Create invitation, key unreadable", false, false},
      {"account device, key read", true, true},
      {"account device, key unreadable", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostSessionFixture b;
    // The session's secret reads are posted to this queue; the key cannot be read until the
    // blocking job ends.
    platform::SerialQueue queue("test.secrets");
    std::promise<void> answered;
    // This first job blocks the queue until the promise is fulfilled, so every secret read the
    // session posts waits behind it, as it does while a keyring prompts.
    queue.post([asked = answered.get_future().share()] { asked.wait(); });
    // Fulfils the promise at most once. Because it is declared after the queue, its destructor
    // runs first: if an ASSERT ends the iteration early, the blocking job ends before the queue is
    // destroyed, since the queue runs what it still holds.
    struct Answer {
      std::promise<void>& promise;
      bool given = false;
      void give() {
        if (!std::exchange(given, true)) promise.set_value();
      }
      ~Answer() { give(); }  // before the queue goes, which runs what it still holds
    } answer{answered};
    // Every identity-key read fails with this status, which the expected message repeats.
    if (!row.readable) b.host_store.forceStatus(platform::FakeSecretStore::Operation::copy, true, -25308);
    // Only the host peer's secret reads go to the blocked queue.
    b.make([&](HostSession::Dependencies& d) { d.peer_services.secrets_queue = &queue; });

    if (row.from_account_device) {
      b.session->account().adoptSignIn(signInAnswer(), std::nullopt);
      b.session->account().on_connect_request(ipad());
      EXPECT_TRUE(b.session->account_viewer.get());
    } else {
      b.session->startHosting();
    }
    // Before any pump the start already counts as hosting with no error, even though the key read
    // is still waiting.
    EXPECT_TRUE(b.session->is_hosting.get());
    EXPECT_FALSE(b.session->error_message.get());
    b.pump();
    // Pumping cannot help yet: the key read is still queued behind the blocking job.
    EXPECT_FALSE(b.session->invitation_url.get());

    // Releases the queue, then posts a marker and waits for it, so that the key read queued ahead
    // has run before the pump delivers its result on the loop.
    answer.give();
    std::promise<void> drained;
    queue.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    b.pump();
    if (row.readable) {
      EXPECT_TRUE(b.session->is_hosting.get());
      EXPECT_TRUE(b.session->invitation_url.get());
      EXPECT_FALSE(b.session->error_message.get());
    } else {
      EXPECT_FALSE(b.session->is_hosting.get());
      // What is wrong with the key and what to do, rather than a network problem.
      EXPECT_EQ(b.session->error_message.get(),
                std::optional<std::string>("This device's identity key cannot be read or stored (error -25308). " +
                                           std::string(signalling::kNewIdentityAdvice)));
      EXPECT_FALSE(b.session->invitation_url.get());
      EXPECT_FALSE(b.session->account_viewer.get());
    }
  }
}

// The keyring's prompts dismissed at start-up, with the key and the sign-in read on the secrets
// queue as the host reads them: the window says what happened to the key at once, not only the
// log, and when the person creates an invitation and the keyring answers, the same key and the
// sign-in come back.
TEST(StartHostingTest, AKeyringPromptDismissedAtStartUpIsSaidAtOnceAndTheNextStartFindsTheSameKey) {
  HostSessionFixture b;
  platform::SerialQueue queue("test.secrets");
  // Waits for every job already on the secrets queue, then runs the loop, so both the reads and
  // their results on the loop are done.
  const auto settle = [&] {
    std::promise<void> drained;
    queue.post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    b.pump();
  };
  // The key is created before the store becomes a keyring, so the later invitation must carry this
  // same key.
  const Bytes key = signalling::loadOrCreateIdentityKey(b.host_store).publicKey().raw();
  b.host_store.setKind(platform::SecretStore::Kind::keyring);
  b.host_store.setItem(backend::AccountSessionStore::sessionQuery(),
                       *backend::QuendaSession{backend::AccountUser{"u7"}, "refresh-7"}.encoded());
  // Only the next two reads fail as locked: the identity key and the sign-in at start-up. This is
  // why both errors appear, and why the later start reads both.
  b.host_store.forceStatus(platform::FakeSecretStore::Operation::copy, true, platform::kSecretLocked, 2);
  b.make([&](HostSession::Dependencies& d) {
    d.secret_work = &queue;
    d.peer_services.secrets_queue = &queue;
  });
  settle();
  EXPECT_EQ(b.session->error_message.get(),
            std::optional<std::string>(
                "This device's identity key cannot be read or stored: the keyring's password prompt was dismissed. " +
                std::string(signalling::kKeyringIdentityAdvice)));
  EXPECT_EQ(b.session->account().error_text.get(), std::optional<std::string>(backend::kSignInInLockedKeyring));
  EXPECT_FALSE(b.session->is_hosting.get());
  // Only the key and the sign-in are stored; the failed reads did not make a new key in their
  // place.
  EXPECT_EQ(b.host_store.itemCount(true), 2u);  // nothing made

  b.session->startHosting();
  settle();
  EXPECT_EQ(b.session->state.get(), "Ready to pair");
  EXPECT_FALSE(b.session->error_message.get());
  ASSERT_TRUE(b.session->peer().pairing_invitation());
  // The invitation carries the key base64-encoded; decoded, it must equal the one made before
  // start-up.
  EXPECT_EQ(platform::base64Decode(b.session->peer().pairing_invitation()->host_public_key), key);
  ASSERT_TRUE(b.session->account().user.get());
  EXPECT_EQ(b.session->account().user.get()->uid, "u7");
  EXPECT_FALSE(b.session->account().error_text.get());
}

// A keyring left locked at start-up (its prompt dismissed): the window says so, and the sign-in
// kept in it comes back when the person starts sharing again and the keyring answers.
TEST_F(HostSessionTest, ASignInALockedKeyringKeptBackIsAskedForAgainAtTheNextStart) {
  host_store.setKind(platform::SecretStore::Kind::keyring);
  host_store.setItem(backend::AccountSessionStore::sessionQuery(),
                     *backend::QuendaSession{backend::AccountUser{"u7"}, "refresh-7"}.encoded());
  // One locked read, so only the sign-in read at start-up fails and the next read succeeds.
  host_store.forceStatus(platform::FakeSecretStore::Operation::copy, true, platform::kSecretLocked, 1);
  make();
  pump();
  EXPECT_FALSE(session->account().user.get());
  EXPECT_EQ(session->account().error_text.get(), std::optional<std::string>(backend::kSignInInLockedKeyring));
  // The sign-in the locked keyring held back stays in the store, so the next start can read it.
  EXPECT_TRUE(host_store.item(backend::AccountSessionStore::sessionQuery()));

  session->startHosting();
  pump();
  ASSERT_TRUE(session->account().user.get());
  EXPECT_EQ(session->account().user.get()->uid, "u7");
  EXPECT_FALSE(session->account().error_text.get());
}

TEST_F(HostSessionTest, AStartAfterARefusalClearsTheErrorAndPublishesTheInvitation) {
  make();
  probe.input = false;
  session->startHosting();
  // The refusal is set during the call itself, before any pump.
  ASSERT_TRUE(session->error_message.get());
  probe.input = true;
  const auto invitation = hostReady();
  EXPECT_FALSE(session->error_message.get());
  EXPECT_EQ(session->invitation_url.get(), invitation.encodedURL());
  EXPECT_EQ(session->peer().host_profile(), session->streamProfile());
  // The refused start added no state line; only the successful start's two lines were recorded.
  EXPECT_EQ(states, (std::vector<std::string>{"Starting local network listener", "Ready to pair"}));
}

TEST_F(HostSessionTest, AScannedInvitationViewerIsNeverAutoApproved) {
  make();
  session->account().adoptSignIn(signInAnswer(), std::nullopt);
  // Auto-approval is on and its window is open, yet the scanned viewer below must still wait for a
  // person.
  session->auto_approval().turnOn();
  session->refreshAutoApproval();
  ASSERT_TRUE(session->auto_approve_until.get());
  int attention = 0;
  session->on_attention_requested = [&] { ++attention; };

  viewerAsks();
  EXPECT_EQ(session->pending_peer.get(), std::optional<std::string>("Pocket Viewer"));
  EXPECT_FALSE(session->pending_is_new_device.get());
  EXPECT_FALSE(session->authorized_epoch());
  // A scanned viewer asks for no attention, unlike an unknown account device, which asks once.
  EXPECT_EQ(attention, 0);
  // Five seconds later it is still waiting, so no auto-approval fires late either.
  loop.advance(5);
  EXPECT_FALSE(session->authorized_epoch());

  session->approvePendingRequest();
  pump();
  ASSERT_TRUE(session->authorized_epoch());
  EXPECT_EQ(*session->authorized_epoch(), *session->peer().session_epoch());
  EXPECT_FALSE(session->pending_peer.get());
  EXPECT_FALSE(session->invitation_url.get());
  EXPECT_TRUE(session->is_streaming.get());
  EXPECT_TRUE(session->trusted_viewers().viewers("u1").empty());  // nothing recorded for a QR viewer
  // Capture runs on the selected display, pointer drawn in (the viewer did not ask to draw it).
  ASSERT_EQ(capture_source->streams.size(), 1u);
  // The stream is filtered to the selected display and configured with the pointer drawn in.
  EXPECT_EQ(capture_source->streams[0]->filter.display.display_id, kDisplay);
  EXPECT_TRUE(capture_source->streams[0]->configuration.shows_cursor);
  ASSERT_TRUE(session->session_displays().stream().state().geometry);
  EXPECT_EQ(session->session_displays().stream().state().geometry->logical_bounds, kBounds);
  // The input controller maps events through the same geometry the stream publishes.
  EXPECT_EQ(session->input_controller().geometry, session->session_displays().stream().state().geometry);
}

TEST_F(HostSessionTest, AnAccountDeviceIsApprovedAtOnceOnlyWhenTrustedForTheSignedInUser) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "new device");
    HostSessionFixture b;
    b.make();
    b.session->account().adoptSignIn(signInAnswer(), std::nullopt);
    const Bytes identity = signalling::loadOrCreateIdentityKey(b.viewer_store).publicKey().raw();
    // Trusts the viewer's own identity key under user "u1", the uid from signInAnswer.
    if (trusted) b.session->trusted_viewers().trust({"Pocket Viewer", identity}, "u1", b.loop.now());
    int attention = 0;
    b.session->on_attention_requested = [&] { ++attention; };
    std::vector<std::optional<std::string>> pending;
    // Records every value pending_peer publishes, so the trusted case can prove that none was ever
    // shown.
    auto watch = b.session->pending_peer.subscribe([&](const auto& value) { pending.push_back(value); });

    // The request alone makes the session host and name the device, before any pump.
    b.session->account().on_connect_request(ipad());
    EXPECT_TRUE(b.session->is_hosting.get());
    EXPECT_EQ(b.session->state.get(), "Connecting to Kim's iPad");
    b.pump();
    ASSERT_TRUE(b.session->account_viewer.get());
    // The account viewer connects with the invitation the session made for it.
    b.viewer->connect(*b.session->peer().pairing_invitation(), std::nullopt);
    b.pump();

    if (trusted) {
      EXPECT_TRUE(pending.empty());  // never shown
      EXPECT_TRUE(b.session->authorized_epoch());
      EXPECT_EQ(attention, 0);
    } else {
      EXPECT_EQ(b.session->pending_peer.get(), std::optional<std::string>("Pocket Viewer"));
      EXPECT_TRUE(b.session->pending_is_new_device.get());
      EXPECT_FALSE(b.session->authorized_epoch());
      EXPECT_EQ(attention, 1);
      b.session->approvePendingRequest();
      b.pump();
      EXPECT_TRUE(b.session->authorized_epoch());
      // Approving an account device records it; the scanned-viewer test expects nothing recorded.
      ASSERT_EQ(b.session->approved_viewers.get().size(), 1u);  // recorded as trusted
      EXPECT_EQ(b.session->approved_viewers.get()[0].identity, identity);
    }
  }
}

TEST_F(HostSessionTest, AViewerThatDrawsThePointerGetsGeometryDisplayStateWallpaperAndAPointerlessCapture) {
  // Gives the session a fixed 64x40 picture as the desktop picture, so the wallpaper has something
  // to encode.
  auto pictures = std::make_shared<machine::FakeDesktopPictureSource>();
  QImage picture(64, 40, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  pictures->picture_file = picture;
  // Qt loads its image plugins on first use; loading them on a short-lived worker thread of a
  // process without an application object leaves them to be torn down wrongly at exit.
  ASSERT_TRUE(machine::encodeJPEG(picture, 0.7));
  make([&](HostSession::Dependencies& d) { d.desktop_pictures = pictures; });
  std::vector<core::DisplayGeometry> geometries;
  std::vector<core::HostDisplayState> display_states;
  int wallpapers = 0;
  viewer->on_geometry = [&](const core::DisplayGeometry& g) { geometries.push_back(g); };
  viewer->on_display_state = [&](const core::HostDisplayState& d) { display_states.push_back(d); };
  viewer->on_wallpaper = [&](const Bytes& jpeg) { wallpapers += jpeg.empty() ? 0 : 1; };
  connected();
  // The snapshot is taken on a worker thread; its JPEG then crosses the control channel.
  ASSERT_TRUE(waitUntil(loop, [&] {
    carryControl();
    return wallpapers > 0;
  }));
  ASSERT_TRUE(session->peer().viewer_supports_cursor());
  // The capture started with the pointer drawn in, then restarted without it for this viewer.
  ASSERT_EQ(capture_source->streams.size(), 2u);
  EXPECT_FALSE(capture_source->streams[1]->configuration.shows_cursor);
  EXPECT_FALSE(session->session_displays().stream().state().captured_with_cursor);
  EXPECT_TRUE(session->cursor_watcher().isRunning());
  EXPECT_FALSE(session->session_displays().stream().isReconfiguring());
  // Revision 2: the first capture's geometry, then the one from the restart without the pointer.
  EXPECT_EQ(session->session_displays().stream().state().geometry_revision, 2u);
  ASSERT_FALSE(geometries.empty());
  EXPECT_EQ(geometries.back(), *session->session_displays().stream().state().geometry);
  ASSERT_FALSE(display_states.empty());
  EXPECT_EQ(display_states.back().display_id, kDisplay);
  // The display state names the shared display and offers a dynamic hold.
  EXPECT_EQ(display_states.back().supports_dynamic_hold, std::optional<bool>(true));
  // The reconfiguration gave the viewer 30 s to take control again.
  EXPECT_EQ(session->control().state().deadline, loop.uptime() + 30);
  // One wallpaper per display and session, however often the state is sent again.
  session->peer().on_viewer_display_control();
  carryControl();
  EXPECT_EQ(wallpapers, 1);
}

TEST_F(HostSessionTest, TheIdentityCodeIsKeptOnceReadAndAFailedReadIsTriedAgain) {
  make();
  // The code arrives on the loop, read off it.
  const auto read = [&] {
    std::optional<std::optional<std::string>> result;
    // The callback is only called from the loop, never within this call.
    session->identityCode([&](std::optional<std::string> code) { result = std::move(code); });
    EXPECT_FALSE(result.has_value()) << "handed back before the loop ran";
    EXPECT_TRUE(waitUntil(loop, [&] { return result.has_value(); }));
    return result.value_or(std::nullopt);
  };
  using Op = platform::FakeSecretStore::Operation;
  // One read fails and is not cached: the next read tries the store again.
  host_store.forceStatus(Op::copy, true, platform::kSecretIoError, 1);  // one transient failure
  EXPECT_EQ(read(), std::nullopt);
  // Computed from the key in the store, which the failed read left untouched.
  const std::string code =
      signalling::IdentityCode::make(signalling::loadOrCreateIdentityKey(host_store).publicKey().raw());
  EXPECT_EQ(read(), std::optional<std::string>(code));
  // Once read, the code no longer depends on the store.
  host_store.forceStatus(Op::copy, true, platform::kSecretIoError);
  EXPECT_EQ(read(), std::optional<std::string>(code));
}

TEST_F(HostSessionTest, TheAutoApprovalWindowIsClearedASecondAfterItEnds) {
  make();
  // The window ends ten seconds from now.
  const kv::Date end = loop.now().adding(10);
  defaults.set(signalling::AutoApproval::kKey, end);
  session->refreshAutoApproval();
  EXPECT_EQ(session->auto_approve_until.get(), end);
  // At 10.75 s the end has passed but the value is still set; only at 11 s, one second after the
  // end, is it cleared.
  loop.advance(10.75);
  EXPECT_EQ(session->auto_approve_until.get(), end);
  loop.advance(0.25);
  EXPECT_FALSE(session->auto_approve_until.get());
}

TEST_F(HostSessionTest, TheDisplayListOffersKnownDisplaysAndKeepsTheSelectionOnOne) {
  // Without the capture grant at make(), the display list cannot be fetched at start-up.
  probe.capture = false;
  make();
  machine::SystemScreen other = display_system.screen_list[0];
  other.display_id = 8;  // a software display nobody knows
  other.is_builtin = false;
  other.is_main = false;
  machine::SystemScreen panel = other;
  panel.display_id = 9;  // a physical panel the display services know
  panel.vendor = 1;
  panel.model = 2;
  display_system.screen_list.push_back(other);
  display_system.screen_list.push_back(panel);
  // The panel's vendor and model pair appears in the known panels, which is what keeps display 9
  // in the list.
  display_system.panels = std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}};
  capture_source->content.displays = {{9, kBounds}, {8, kBounds}, {kDisplay, kBounds}};
  // Selects display 8, which the list below drops.
  session->setSelectedDisplay(8);

  session->refreshDisplays();  // without the permission nothing is asked
  pump();
  EXPECT_EQ(capture_source->fetch_count, 0);

  probe.capture = true;
  session->permissions().refresh();  // the grant itself lists the displays
  pump();
  // Display 8 is dropped as unknown; the order is 9 then 7, and the selection moves from 8 to 9,
  // the first in the list.
  ASSERT_EQ(session->displays.get().size(), 2u);
  EXPECT_EQ(session->displays.get()[0].display_id, 9u);
  EXPECT_EQ(session->displays.get()[1].display_id, kDisplay);
  EXPECT_EQ(session->selected_display.get(), 9u);

  // A failed fetch shows its error but keeps the displays listed before.
  capture_source->fetch_error = machine::CapturePlatformError{"no"};
  session->refreshDisplays();
  pump();
  EXPECT_EQ(session->error_message.get(), std::optional<std::string>(texts::kCouldNotListDisplays));
  EXPECT_EQ(session->displays.get().size(), 2u);
}

TEST(WatchdogTest, EachLimitStopsWithItsTextAtItsDeadline) {
  struct Row {
    const char* name;
    std::function<void(HostSessionFixture&)> arrange;
    double quiet;  // seconds after which nothing has stopped yet
    double fire;   // further seconds after which the stop happened
    const char* expected;
  };
  // Each limit must hold through `quiet` seconds and stop within the following `fire` seconds;
  // their sum is the limit checked against.
  const std::vector<Row> rows = {
      {"no control within 10 s (a deadline equal to now counts)",
       [](HostSessionFixture& b) { b.streaming(); }, 9.75, 0.25, texts::kNoControl},
      {"lease not renewed within 2 s",
       [](HostSessionFixture& b) {
         b.streaming();
         // A lease with sequence 1 gives authority, which then has to be renewed within 2 s.
         b.session->peer().on_input(b.input(core::InputKind::lease, 1));
         ASSERT_TRUE(b.session->control().state().authority);
       },
       1.75, 0.25, texts::kViewerStoppedResponding},
      {"shared display moved",
       [](HostSessionFixture& b) {
         b.streaming();
         // Moving the shared display by one point changes its bounds from the ones the stream
         // started with.
         b.capture_source->bounds[HostSessionFixture::kDisplay].x = 1;
       },
       0.75, 0.25, texts::kDisplayLayoutChanged},
      {"input permission revoked",
       [](HostSessionFixture& b) {
         b.streaming();
         b.probe.input = false;
       },
       0.75, 0.25, texts::kPermissionRevoked},
      {"invitation expired (expiry equal to now counts)",
       [](HostSessionFixture& b) {
         const auto invitation = b.hostReady();
         // One second before expiry; after a further second, the expiry equals now, which already
         // counts as expired.
         b.loop.setNow(invitation.expires_at.adding(-1));
       },
       0.75, 0.25, texts::kInvitationExpired},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostSessionFixture b;
    b.make();
    row.arrange(b);
    const std::string before = b.session->state.get();
    b.loop.advance(row.quiet);
    EXPECT_EQ(b.session->state.get(), before);
    b.loop.advance(row.fire);
    EXPECT_EQ(b.session->state.get(), row.expected);
    // Every stop also withdraws authorisation, hosting and the invitation.
    EXPECT_FALSE(b.session->authorized_epoch());
    EXPECT_FALSE(b.session->is_hosting.get());
    EXPECT_FALSE(b.session->invitation_url.get());
  }
}

// The viewer lost the picture: the media session asks for one taken anew, and the running
// capture takes it, on the main loop.
TEST_F(HostSessionTest, AViewerThatLostThePictureHasTheCaptureTakeItAnew) {
  make();
  streaming();
  auto stream = capture_source->streams.back();
  ASSERT_TRUE(hostMedia()->observer.on_picture_lost);
  // The callback only queues the request; the grab runs on the loop's next turn, once.
  hostMedia()->observer.on_picture_lost();
  EXPECT_EQ(stream->grab_anew_calls, 0);
  pump();
  EXPECT_EQ(stream->grab_anew_calls, 1);
}

TEST_F(HostSessionTest, FiguresAreMeasuredExactlyOncePerSecondAndFramesReachThePeer) {
  make();
  // The chosen resolution shows up in the settings text written below.
  session->setResolution(CaptureResolution::quad_hd);
  streaming();
  auto stream = capture_source->streams.back();
  const auto frame = std::make_shared<const platform::PixelBuffer>(64, 36);
  // Thirty frames, one thirtieth of a second apart, each pumped so that it reaches the host media
  // session.
  for (int i = 0; i < 30; ++i) {
    stream->emitFrame(frame, 1000.0 + i / 30.0);
    pump();
  }
  EXPECT_EQ(Access::captureCount(*session), 30);
  EXPECT_EQ(hostMedia()->pushed_timestamps.size(), 30u);

  // Nothing is written before a full second has passed; at 1 s exactly one write reports 30 fps.
  loop.advance(0.75);
  EXPECT_TRUE(status.writes.empty());
  loop.advance(0.25);
  ASSERT_EQ(status.writes.size(), 1u);
  EXPECT_DOUBLE_EQ(session->captured_fps.get(), 30.0);
  EXPECT_EQ(status.writes[0].viewer, "Pocket Viewer");
  EXPECT_EQ(status.writes[0].fps, 30.0);
  EXPECT_EQ(status.writes[0].settings, "1440p · up to 120 fps");
  loop.advance(0.75);
  EXPECT_EQ(status.writes.size(), 1u);
  // The second second had no frames, so its write reports 0 fps.
  loop.advance(0.25);
  EXPECT_EQ(status.writes.size(), 2u);
  EXPECT_DOUBLE_EQ(session->captured_fps.get(), 0.0);
}

TEST_F(HostSessionTest, StatisticsThatAreNotUsableNumbersCountAsMissing) {
  make();
  streaming();
  // The session's own statistics reads go unanswered, so only the summaries passed below count.
  hostMedia()->hold_statistics = [](auto) {};  // the watchdog's own reads stay unanswered
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  Access::handleStatistics(*session, {{"outbound_width", 1280}, {"outbound_height", 720}, {"rtt_seconds", 0.0125},
                                      {"route_kind", 2}, {"outbound_bytes", 1000}});
  EXPECT_EQ(session->encoded_width.get(), 1280);
  EXPECT_EQ(session->encoded_height.get(), 720);
  // 0.0125 s is 12.5 ms, rounded to 13.
  EXPECT_EQ(session->round_trip_ms.get(), std::optional<std::int64_t>(13));  // 12.5 rounds away from zero
  EXPECT_EQ(session->route_text.get(), "relay");
  EXPECT_EQ(session->current_route(), signalling::NetworkRoute::relay);

  // Non-finite width and height become 0, the infinite round trip and the NaN route keep their
  // last values, and 1e300 bytes is ignored as a count.
  Access::handleStatistics(*session, {{"outbound_width", nan}, {"outbound_height", inf}, {"rtt_seconds", -inf},
                                      {"route_kind", nan}, {"outbound_bytes", 1e300}});
  EXPECT_EQ(session->encoded_width.get(), 0);
  EXPECT_EQ(session->encoded_height.get(), 0);
  EXPECT_EQ(session->round_trip_ms.get(), std::optional<std::int64_t>(13));  // kept
  EXPECT_EQ(session->route_text.get(), "relay");

  loop.advance(1);
  // The byte count before was still 1000, so 1e300 was ignored: (251000 - 1000) bytes x 8 over 1 s
  // is 2,000,000 bit/s, or 2.0 Mbit/s. Route kind 0 reads as "local network".
  Access::handleStatistics(*session, {{"outbound_bytes", 251000}, {"route_kind", 0}});
  EXPECT_DOUBLE_EQ(session->network_mbps.get(), 2.0);
  EXPECT_EQ(session->route_text.get(), "local network");

  // A new connection counts from zero: the next rate is measured from the new count.
  Access::handleStatistics(*session, {{"outbound_bytes", 500}});
  EXPECT_DOUBLE_EQ(session->network_mbps.get(), 2.0);
  loop.advance(1);
  // (125500 - 500) x 8 over 1 s is 1,000,000 bit/s, or 1.0 Mbit/s.
  Access::handleStatistics(*session, {{"outbound_bytes", 125500}});
  EXPECT_DOUBLE_EQ(session->network_mbps.get(), 1.0);
}

TEST_F(HostSessionTest, ACaptureStartOvertakenByALaterRestartDoesNotEndTheSession) {
  make();
  streaming();
  // New capture streams are held in their start until released.
  capture_source->hold_starts = true;
  // Two restarts in a row with no delay; the second cancels the first.
  Access::restartStream(*session, 0);
  Access::restartStream(*session, 0);
  pump();
  // The second restart overtook the first, which gave up as cancelled; only the second
  // made a stream, and it is still starting.
  ASSERT_EQ(capture_source->streams.size(), 2u);
  EXPECT_TRUE(session->authorized_epoch());
  // Releases the surviving start; the cancelled one must not have counted as a failed capture.
  capture_source->streams[1]->releaseHeldStart();
  pump();
  EXPECT_TRUE(session->authorized_epoch());
  EXPECT_TRUE(session->is_streaming.get());
  EXPECT_NE(session->state.get(), texts::kCaptureCouldNotStart);
  EXPECT_FALSE(session->session_displays().stream().isReconfiguring());
  EXPECT_EQ(session->session_displays().stream().state().geometry->revision, 3u);
}

TEST_F(HostSessionTest, AReRouteArmsTheControlDeadlineOnlyWhileAViewerIsAuthorised) {
  make();
  hostReady();
  // With no viewer authorised, a re-route only changes the route text and arms no deadline.
  session->peer().on_reroute(true);
  EXPECT_FALSE(session->control().state().deadline);
  EXPECT_EQ(session->route_text.get(), "switching network");
  // 31 s is past the 30 s deadline a re-route would arm, and the state has not changed.
  loop.advance(31);
  EXPECT_EQ(session->state.get(), "Ready to pair");
  // The same session is stopped and taken through streaming and control again.
  session->stop(texts::kSharingStopped, false);

  connected();  // the peer's own handshake timeouts are over
  session->peer().on_input(input(core::InputKind::lease, 1));
  ASSERT_FALSE(session->control().state().deadline);
  // With a viewer authorised, a re-route withdraws its authority and arms a 30 s deadline.
  session->peer().on_reroute(true);
  EXPECT_FALSE(session->control().state().authority);
  EXPECT_EQ(session->control().state().deadline, loop.uptime() + 30);
  EXPECT_TRUE(session->authorized_epoch());
  // The deadline fires at exactly 30 s, not before.
  loop.advance(29.75);
  EXPECT_TRUE(session->authorized_epoch());
  loop.advance(0.25);
  EXPECT_EQ(session->state.get(), texts::kNoControl);
}

TEST_F(HostSessionTest, AllowingControlWithAPermissionMissingDeclinesAndSaysWhy) {
  make();
  viewerAsks();
  ASSERT_TRUE(session->pending_peer.get());
  // Only input can be withdrawn here; the cleared capture flag has no effect once capture was
  // seen.
  probe.capture = false;  // capture is never taken back once seen; input is
  probe.input = false;
  session->approvePendingRequest();
  pump();
  EXPECT_EQ(session->error_message.get(), std::optional<std::string>(texts::kAllowPermissions));
  EXPECT_FALSE(session->pending_peer.get());
  EXPECT_FALSE(session->authorized_epoch());
  EXPECT_EQ(session->state.get(), "Pairing declined");
}

TEST(StopTest, TheDoubleTearDownKeepsOrEndsAHeldDisplayAsTheStopAllows) {
  struct Row {
    const char* name;
    std::function<void(HostSession&)> end;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"the user stops", [](HostSession& s) { s.stop(texts::kSharingStopped, false); }, false},
      {"a stop that allows the hold", [](HostSession& s) { s.stop("Switching to Kim's iPad", true); }, true},
      {"the connection ends by itself", [](HostSession& s) { s.peer().disconnect(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool display_alive = false;  // outlives the session, whose end destroys the display
    HostSessionFixture b;
    b.make();
    b.streaming();
    // Puts a virtual display with id 99 in place, whose life the bool reports.
    Access::installVirtualDisplay(*b.session, std::make_unique<FakeVirtualDisplay>(99, &display_alive));
    core::DisplayRequest hold;
    hold.action = core::DisplayRequest::Action::hold_dynamic;
    hold.hold_seconds = 300;
    b.session->peer().on_display_request(hold);
    // The hold asks for 300 s from the loop's current time.
    const auto deadline = b.session->session_displays().hold().state().asked_until;
    ASSERT_EQ(deadline, b.loop.now().adding(300));

    row.end(*b.session);
    EXPECT_FALSE(b.session->authorized_epoch());
    EXPECT_FALSE(b.session->is_streaming.get());
    EXPECT_EQ(display_alive, row.kept);
    EXPECT_EQ(b.session->dynamic_held_until.get(), row.kept ? deadline : std::nullopt);
    EXPECT_EQ(b.session->held_viewer_name.get(),
              row.kept ? std::optional<std::string>("Pocket Viewer") : std::nullopt);
    if (!row.kept) continue;

    // The hold keeps the machine awake and ends by itself when nobody came back.
    b.loop.advance(0.25);
    EXPECT_TRUE(b.sleep_blocker.isHeld());
    // At 300 s the hold ends: the display is destroyed and the published deadline cleared.
    b.loop.advance(299.75);
    EXPECT_FALSE(display_alive);
    EXPECT_FALSE(b.session->dynamic_held_until.get());
    // The blocker is released a quarter second after the hold ends.
    b.loop.advance(0.25);
    EXPECT_FALSE(b.sleep_blocker.isHeld());
  }
}

TEST(StopTest, AConnectRequestKeepsTheHeldDisplayOnlyForTheSameDevice) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same device" : "another device");
    bool display_alive = false;  // outlives the session, whose end destroys the display
    HostSessionFixture b;
    b.make();
    b.session->account().adoptSignIn(signInAnswer(), std::nullopt);
    b.session->account().on_connect_request(ipad());
    b.pump();
    b.viewer->connect(*b.session->peer().pairing_invitation(), std::nullopt);
    b.pump();
    b.session->approvePendingRequest();
    b.pump();
    ASSERT_TRUE(b.session->is_streaming.get());
    Access::installVirtualDisplay(*b.session, std::make_unique<FakeVirtualDisplay>(99, &display_alive));
    core::DisplayRequest hold;
    hold.action = core::DisplayRequest::Action::hold_dynamic;
    hold.hold_seconds = 60;
    b.session->peer().on_display_request(hold);

    // Either the same device as the current one, or another device on the same account.
    const auto next = same ? ipad() : ipad("ipad-2", "Ana's iPad");
    b.session->account().on_connect_request(next);
    EXPECT_EQ(display_alive, same);
    // Only a request from the same device keeps the hold; it stays tied to "ipad-1".
    EXPECT_EQ(b.session->session_displays().hold().state().viewer_id,
              same ? std::optional<std::string>("ipad-1") : std::nullopt);
    EXPECT_EQ(b.session->held_viewer_name.get(), same ? std::optional<std::string>("Kim's iPad") : std::nullopt);
    // Either way the session goes on hosting for the device that asked.
    EXPECT_TRUE(b.session->is_hosting.get());
    EXPECT_EQ(b.session->account_viewer.get(), next);
    EXPECT_EQ(b.session->state.get(), "Connecting to " + next.name);
  }
}

TEST_F(HostSessionTest, TheUpdatePolicyIsFetchedAtStartAndEveryHour) {
  make();
  // make() has already started one policy fetch.
  ASSERT_EQ(http.pendingCount(), 1u);
  ASSERT_TRUE(http.respond(200, R"({"minimum_build":1})"));
  // No further fetch at 3599.75 s; the next starts at 3600 s.
  loop.advance(3599.75);
  EXPECT_EQ(http.pendingCount(), 0u);
  loop.advance(0.25);
  EXPECT_EQ(http.pendingCount(), 1u);
  // A policy that arrives while only listening ends the attempt.
  hostReady();
  // A policy that asks for a higher build, arriving while only listening, ends the attempt.
  ASSERT_TRUE(http.respond(200, R"({"minimum_build":999999})"));
  EXPECT_TRUE(session->update_required.get());
  EXPECT_EQ(session->state.get(), "Update required");
  EXPECT_FALSE(session->is_hosting.get());
}

TEST(TerminationTest, ATerminationSignalAsksTheOwnerToQuitOnTheLoop) {
  HostSessionFixture b;
  b.make([](HostSession::Dependencies& d) { d.watch_termination_signals = true; });
  int quits = 0;
  // The callback must stop the session and prepare for termination itself; the session only asks.
  b.session->on_quit_requested = [&] {
    ++quits;
    b.session->stop(texts::kSharingStopped, false);
    b.session->prepareForTermination();
  };
  b.streaming();
  // The signal is turned into a call on the loop, so the wait pumps until the callback has run
  // once.
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(waitUntil(b.loop, [&] { return quits == 1; }));
  EXPECT_EQ(b.session->state.get(), "Sharing stopped");
  EXPECT_FALSE(b.monitor.isWatching());
  b.session.reset();  // the signals go back to what they were
  // signal returns the handler it replaces, so SIG_DFL here shows the session put back the default
  // it found.
  EXPECT_EQ(signal(SIGTERM, SIG_DFL), SIG_DFL);
}

TEST(InUseStatusModelWriterTest, WritesEveryFigureAndIsQuietWhenNothingChanged) {
  machine::InUseStatus status;
  int changes = 0;
  auto watch = status.subscribe([&] { ++changes; });
  InUseStatusModelWriter writer(status);
  const InUseFigures figures{"Pocket Viewer", "relay", 2.5, 59.5, 1920, 1080, 14, "1080p · up to 60 fps"};
  writer.write(figures);
  EXPECT_EQ(status.viewer.get(), "Pocket Viewer");
  EXPECT_EQ(status.route.get(), "relay");
  EXPECT_EQ(status.mbps.get(), 2.5);
  EXPECT_EQ(status.fps.get(), 59.5);
  EXPECT_EQ(status.width.get(), 1920);
  EXPECT_EQ(status.height.get(), 1080);
  EXPECT_EQ(status.round_trip_ms.get(), std::optional<int>(14));
  EXPECT_EQ(status.settings.get(), "1080p · up to 60 fps");
  const int after_first = changes;
  // Writing the same figures again must notify no subscriber.
  writer.write(figures);
  EXPECT_EQ(changes, after_first);
}

TEST_F(HostSessionTest, InputPassesOnlyThroughTheLeaseOfTheCurrentEpoch) {
  make();
  streaming();
  const auto deadline = session->control().state().deadline;
  ASSERT_TRUE(deadline);

  // Input before the lease is not posted and leaves the control deadline as it was.
  session->peer().on_input(input(core::InputKind::pointer, 1));  // before the lease
  EXPECT_TRUE(poster->posted.empty());
  EXPECT_EQ(session->control().state().deadline, deadline);

  // The lease gives authority and clears the deadline that was waiting for it.
  session->peer().on_input(input(core::InputKind::lease, 2));
  ASSERT_TRUE(session->control().state().authority);
  EXPECT_FALSE(session->control().state().deadline);

  session->peer().on_input(input(core::InputKind::pointer, 3));
  EXPECT_EQ(poster->posted.size(), 1u);

  auto stale = input(core::InputKind::pointer, 4);
  // A random epoch is one the session never issued, so the event is dropped.
  stale.session_epoch = platform::Uuid::random();
  session->peer().on_input(stale);
  EXPECT_EQ(poster->posted.size(), 1u);

  // The poster now refuses; the next event ends the session with a lost-permission state.
  poster->allowed = false;
  session->peer().on_input(input(core::InputKind::pointer, 5));
  EXPECT_EQ(session->state.get(), texts::kInputPermissionLost);
  EXPECT_FALSE(session->authorized_epoch());
}

TEST_F(HostSessionTest, ALocalPressReleasesTheViewersHeldInputButNotItsOwnEcho) {
  make();
  streaming();
  session->peer().on_input(input(core::InputKind::lease, 1));
  // The key-down is posted and kept as a held key.
  session->peer().on_input(input(core::InputKind::keyDown, 2));
  ASSERT_EQ(session->input_controller().heldKeys().size(), 1u);

  // An event flagged true leaves the held key as it is; an unflagged local mouse press releases
  // it.
  monitor.emit({machine::LocalInputEvent::Kind::key_down, true});
  EXPECT_EQ(session->input_controller().heldKeys().size(), 1u);
  monitor.emit({machine::LocalInputEvent::Kind::left_mouse_down, false});
  EXPECT_TRUE(session->input_controller().heldKeys().empty());
  EXPECT_TRUE(session->control().state().authority);  // the lease stays

  session.reset();  // the monitor stops with the session
  EXPECT_FALSE(monitor.isWatching());
}

TEST_F(HostSessionTest, KeepAwakeIsHeldWhileAViewerIsAuthorised) {
  make();
  // Before any viewer is authorised, no blocker is made.
  loop.advance(0.25);
  EXPECT_EQ(sleep_blocker.create_calls, 0);
  streaming();
  // Half a second after streaming starts, one blocker is made and held.
  loop.advance(0.5);
  EXPECT_TRUE(sleep_blocker.isHeld());
  EXPECT_EQ(sleep_blocker.create_calls, 1);
  EXPECT_EQ(sleep_blocker.reasons.at(0), "A Kestrelvane viewer is using this Mac");
  session->stop(texts::kSharingStopped, false);
  EXPECT_EQ(session->state.get(), "Sharing stopped");
  // A quarter second after the stop, the blocker is released.
  loop.advance(0.25);
  EXPECT_FALSE(sleep_blocker.isHeld());
}

}  // namespace
}  // namespace kv::session
