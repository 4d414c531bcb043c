/*
 * Builds a HostSession whose every dependency is a fake owned by the fixture, next to a
 * viewer-role WebRTCPeer that shares the same manual run loop, fake signalling network and fake
 * media engine, so that tests drive the real session code one step at a time. The constructor
 * describes a single built-in main display (id 7, 1440x900 logical, 2880x1800 mode) with both
 * permissions granted, and creates the viewer. make() must be called before anything touches
 * `session`, and it may adjust the dependencies first. hostReady, viewerAsks, streaming and
 * connected each build on the one before, pumping the loop between steps. The fixture also serves
 * as the ControlLink, supplying its pump and both fake media sessions.
 */
#pragma once

// A HostSession on the manual run loop with every service faked, plus a real viewer-role peer
// on the same in-memory network and media engine, so that pairing, approval, authentication,
// capture and input run through the product's own code.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_cursor_source.h"
#include "app/machine/fake_desktop_commands.h"
#include "app/machine/fake_display_sleep_blocker.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_event_poster.h"
#include "app/machine/fake_local_input_devices.h"
#include "app/machine/fake_local_input_monitor.h"
#include "app/machine/fake_permission_probe.h"
#include "app/machine/fake_pointer_hider.h"
#include "app/machine/fake_screen_overlay.h"
#include "app/machine/fake_virtual_display.h"
#include "app/machine/virtual_display.h"
#include "app/session/host_session.h"
#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/fake_session_activity.h"
#include "platform/manual_run_loop.h"
#include "testing/wait_until.h"
#include "transport/backend/fake_http_client.h"
#include "transport/backend/fake_web_socket.h"
#include "transport/peer/fake_media_engine.h"
#include "transport/peer/fake_signalling_network.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/fake_presence.h"

namespace kv::session {

// Reaches the parts of the session that this build has no request path for.
struct HostSessionTestAccess {
  // Move-assigns into the arrangement state, so any display held there before is destroyed here.
  static void installVirtualDisplay(HostSession& s, std::unique_ptr<machine::VirtualDisplay> display) {
    s.displays_->arrangement().state_.virtual_display = std::move(display);
  }
  // A statistics summary read for the session in progress.
  static void handleStatistics(HostSession& s, const std::map<std::string, double>& summary) {
    // Passes the loop's current uptime as the read time, so a test that advances the loop by one
    // second between two calls gets the byte rate over exactly that second.
    s.statistics_->take(summary, s.loop_.uptime(), s.peer_->is_rerouting());
  }
  static std::int64_t captureCount(const HostSession& s) { return s.statistics_->state().capture_count; }
  // The delay is in milliseconds; 0 asks for the restart without waiting.
  static void restartStream(HostSession& s, int delay_ms) { s.displays_->stream().restart(delay_ms); }
};

// Reports a fixed 1180x820 size in HiDPI mode and accepts every mode change. Its only observable
// effect is the bool it is given, which is set true on construction and false on destruction, so a
// test can tell whether the session still holds it. That bool must outlive the object.
class FakeVirtualDisplay : public machine::VirtualDisplay {
 public:
  explicit FakeVirtualDisplay(std::uint32_t id, bool* alive) : id_(id), alive_(alive) { *alive_ = true; }
  ~FakeVirtualDisplay() override { *alive_ = false; }
  std::uint32_t displayId() const override { return id_; }
  int width() const override { return 1180; }
  int height() const override { return 820; }
  bool apply(int, int) override { return true; }
  bool isInHiDPIMode() override { return true; }
  bool selectHiDPIMode() override { return true; }
  void placeBesideMainDisplay() override {}

 private:
  std::uint32_t id_;
  bool* alive_;
};

// Keeps every set of figures the session writes, in order, so a test can count the writes per
// second and read their values.
class RecordingStatusWriter : public InUseStatusWriter {
 public:
  void write(const InUseFigures& figures) override { writes.push_back(figures); }
  std::vector<InUseFigures> writes;
};

using test_support::waitUntil;

// Fields are declared after the methods but initialised in declaration order: the loop comes
// first, so the network and the capture source, which take it, get a built loop. The session is
// declared after every fake it points at, so it is destroyed before them, and state_watch is
// destroyed before the session it watches.
struct HostSessionFixture : peer::ControlLink {
  static constexpr std::uint32_t kDisplay = 7;
  static constexpr core::DesktopRect kBounds{0, 0, 1440, 900};

  HostSessionFixture() {
    capture_source->content.displays = {machine::CaptureDisplay{kDisplay, kBounds}};
    capture_source->bounds[kDisplay] = kBounds;
    // The mode is twice the logical bounds in each direction.
    capture_source->mode_sizes[kDisplay] = core::IntSize{2880, 1800};
    machine::SystemScreen screen;
    screen.display_id = kDisplay;
    screen.localized_name = "Built-in";
    screen.bounds = kBounds;
    screen.is_builtin = true;
    screen.is_main = true;
    display_system.screen_list = {screen};
    // Both permissions start granted. Tests that want a refusal clear one before make() or before
    // the step they check.
    probe.capture = true;
    probe.input = true;
    // The viewer exists before any session and has its own secret store, so its identity key is
    // separate from the host's. Each state line it reports is collected in viewer_states.
    viewer = peer::WebRTCPeer::create(false, peerServices(viewer_store, "Pocket Viewer"));
    viewer->on_state = [this](const std::string& line) { viewer_states.push_back(line); };
  }
  HostSessionFixture(const HostSessionFixture&) = delete;
  HostSessionFixture& operator=(const HostSessionFixture&) = delete;

  // Host and viewer get the same loop, network and media engine, so traffic between them moves
  // only when the loop runs. The address is read through local_address on each call, so a test can
  // replace it after construction (one makes it throw). The network check never calls back.
  peer::PeerServices peerServices(platform::SecretStore& store, std::string name) {
    peer::PeerServices s;
    s.run_loop = &loop;
    s.secret_store = &store;
    s.network = network;
    s.media = media;
    s.local_ipv4_address = [this] { return local_address(); };
    s.device_name = [name] { return name; };
    s.network_check = [](double, std::function<void(signalling::NetworkReport)>) {};
    return s;
  }

  // `adjust` may replace any service before the session is built (the X11 tests do).
  HostSession& make(const std::function<void(HostSession::Dependencies&)>& adjust = {}) {
    HostSession::Dependencies d;
    d.run_loop = &loop;
    d.secrets = &host_store;
    d.defaults = &defaults;
    d.peer_services = peerServices(host_store, "Studio Mac");
    d.http = &http;
    d.sockets = &sockets;
    d.presence = &presence;
    d.device_name = "Studio Mac";
    d.capture_source = capture_source;
    d.display_system = &display_system;
    d.event_poster = poster;
    d.desktop_commands = commands;
    d.cursor_source = cursor;
    d.permission_probe = &probe;
    d.sleep_blocker = &sleep_blocker;
    d.local_input_monitor = &monitor;
    d.in_use_status = &status;
    d.virtual_displays = &virtual_displays;
    // The session asks for the overlay when it needs one. The raw pointer kept here is only valid
    // while the session owns what was made.
    d.make_overlay = [this] {
      auto made = std::make_unique<machine::FakeScreenOverlay>();
      overlay = made.get();
      return made;
    };
    d.local_input_devices = &local_devices;
    d.pointer_hider = &pointer;
    d.session_activity = &session_activity;
    if (adjust) adjust(d);
    session = std::make_unique<HostSession>(std::move(d));
    state_watch = session->state.subscribe([this](const std::string& line) { states.push_back(line); });
    return *session;
  }

  // Runs what is queued on the loop. Timed work is driven separately by loop.advance in the tests.
  void pump() override { loop.runPending(); }

  // Hosting up to "Ready to pair".
  core::PairingInvitation hostReady() {
    // Expects "Ready to pair" after a single pump. The invitation is dereferenced, so this helper
    // only works when hosting succeeds.
    session->startHosting();
    pump();
    EXPECT_EQ(session->state.get(), "Ready to pair");
    EXPECT_TRUE(session->is_hosting.get());
    return *session->peer().pairing_invitation();
  }

  // A scanned-invitation viewer up to its pairing request.
  void viewerAsks() {
    // The viewer connects with the host's own invitation, as if scanned, and the pump carries its
    // pairing request to the host.
    const auto invitation = hostReady();
    viewer->connect(invitation, std::nullopt);
    pump();
  }

  // Approved, authenticated and streaming.
  void streaming() {
    viewerAsks();
    // The approval travels to the viewer and back only as the loop is pumped, so authentication
    // and capture start during the pump that follows.
    session->approvePendingRequest();
    pump();
    // An ASSERT in a void helper returns from the helper only; the calling test goes on unless it
    // checks for failure itself.
    ASSERT_TRUE(session->authorized_epoch());
    ASSERT_TRUE(session->is_streaming.get());
  }

  // And the control channel up on both ends, messages carried across until both are quiet.
  void connected() {
    streaming();
    // Opens the control channel on both ends and carries messages between the two media sessions
    // until neither has more to send.
    openControl();
  }

  peer::FakeMediaSession* hostMedia() const override {
    // Both casts rely on the media engine handing out FakeMediaSession objects, which the
    // fixture's FakeMediaEngine does for both peers.
    return static_cast<peer::FakeMediaSession*>(peer::WebRTCPeerTestAccess::peerConnection(session->peer()).get());
  }
  peer::FakeMediaSession* viewerMedia() const override {
    return static_cast<peer::FakeMediaSession*>(peer::WebRTCPeerTestAccess::peerConnection(*viewer).get());
  }

  core::InputEvent input(core::InputKind kind, std::uint64_t sequence) const {
    core::InputEvent event;
    // Dereferences authorized_epoch, so it must only be called while a viewer is authorised. The
    // geometry revision is the current stream geometry's, or 0 before any exists. Pointer events
    // go to the centre (0.5, 0.5), and key events use key code 0.
    event.session_epoch = *session->authorized_epoch();
    event.sequence = sequence;
    const auto& geometry = session->session_displays().stream().state().geometry;
    event.geometry_revision = geometry ? geometry->revision : 0;
    event.kind = kind;
    if (kind == core::InputKind::pointer) event.position = core::DesktopPoint{0.5, 0.5};
    if (kind == core::InputKind::keyDown || kind == core::InputKind::keyUp) event.key_code = 0;
    return event;
  }

  platform::ManualRunLoop loop;
  // Read on each use through the lambda in peerServices, so a test may reassign it before make or
  // after.
  std::function<std::string()> local_address = [] { return std::string("127.0.0.1"); };
  platform::FakeSecretStore host_store;
  platform::FakeSecretStore viewer_store;
  platform::FakeDefaults defaults;
  backend::FakeHttpClient http;
  backend::FakeWebSocketFactory sockets;
  signalling::FakePresence presence;
  // Constructed with the loop, so delivery between host and viewer happens on loop turns.
  std::shared_ptr<peer::FakeSignallingNetwork> network = std::make_shared<peer::FakeSignallingNetwork>(loop);
  std::shared_ptr<peer::FakeMediaEngine> media = std::make_shared<peer::FakeMediaEngine>();
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeEventPoster> poster = std::make_shared<machine::FakeEventPoster>();
  std::shared_ptr<machine::FakeDesktopCommands> commands = std::make_shared<machine::FakeDesktopCommands>();
  std::shared_ptr<machine::FakeCursorSource> cursor = std::make_shared<machine::FakeCursorSource>();
  machine::FakePermissionProbe probe;
  machine::FakeDisplaySleepBlocker sleep_blocker;
  machine::FakeLocalInputMonitor monitor;
  RecordingStatusWriter status;
  machine::FakeVirtualDisplayFactory virtual_displays;
  machine::FakeScreenOverlay* overlay = nullptr;  // made by the session on first use
  machine::FakeLocalInputDevices local_devices;
  machine::FakePointerHider pointer;
  platform::FakeSessionActivity session_activity;
  std::shared_ptr<peer::WebRTCPeer> viewer;
  std::vector<std::string> viewer_states;
  std::unique_ptr<HostSession> session;
  // Keeps the state subscription alive; each line the session publishes after make() lands in
  // states.
  platform::Subscription state_watch;
  std::vector<std::string> states;
};

}  // namespace kv::session
