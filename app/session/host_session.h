#pragma once

// HostSession: the host's one session controller. It owns every long-lived service of the
// host (the peer, and HostServices: update gate, permissions, account, display capture, input
// injection, keep-awake, feature use, cursor watcher, desktop snapshots, the identity code
// read), starts and stops hosting, decides on pairing requests, opens one authorised session
// epoch at a time, routes frames, input, commands and cursor samples, runs the quarter-second
// watchdog and publishes what an interface shows. It coordinates parts of its own, each driven
// through its hooks: the account's other devices asking to connect (AccountViewerLink), the
// pairing decision (PairingDecision), the viewer's hold on input (ViewerControl), the session's
// displays (SessionDisplays: the stream, the display arrangement, the virtual display held
// while the viewer is away and the choice of what is shared), the live figures (LiveStatistics)
// and what the watchdog reports of the machine in use (InUseReport).
//
// Usage (the app shell; everything on the main loop's thread):
//
//   session::HostSession::Dependencies deps;
//   deps.run_loop = &qt_loop;  deps.secrets = &secrets;  deps.defaults = &defaults;
//   deps.peer_services = peer::PeerServices::system(qt_loop);  deps.peer_services.media = media;
//   deps.http = &http;  deps.sockets = &sockets;  deps.service_config = backend::ServiceConfig::fromEnvironment();
//   deps.presence = &avahi;  deps.device_name = host_name;
//   deps.capture_source = capture_x11;  deps.display_system = &display_x11;
//   deps.event_poster = poster_x11;  deps.desktop_commands = commands_x11;  deps.cursor_source = cursor_x11;
//   deps.permission_probe = &probe_x11;  deps.sleep_blocker = &blocker_x11;
//   deps.local_input_monitor = &monitor_x11;  deps.corral_windows = &corral_x11;
//   deps.desktop_pictures = pictures_x11;  deps.watch_termination_signals = true;
//   deps.virtual_displays = &virtual_x11;  deps.local_input_devices = devices_x11.get();
//   deps.pointer_hider = hider_x11.get();  deps.session_activity = &logind;
//   deps.make_overlay = [&] { return std::make_unique<machine::InUseOverlay>(qt_loop, screen_ids); };
//   deps.in_use_status = &overlay_writer;  // optional: InUseStatusModelWriter(overlay.status())
//   auto host = std::make_unique<session::HostSession>(std::move(deps));
//   host->on_quit_requested = [&] { host->stop(texts::kSharingStopped, false);
//                                   host->prepareForTermination(); app.quit(); };
//   auto s = host->state.subscribe([](const std::string& line) { print(line); });
//   auto u = host->invitation_url.subscribe([](const auto& url) { if (url) print(*url); });
//   host->refreshDisplays();
//   host->startHosting();      // outcome in is_hosting / error_message
//   ... a QR viewer waits in pending_peer until approvePendingRequest() or declinePendingRequest().
//
// Publishing: every value the interface reads is a platform::Published field; subscribe to be
// told of later changes (there is no initial call). A field is assigned only when its value
// changes, so each notification is a real change.
//
// Lifetime: construct once, keep for the life of the process, destroy on the main thread.
// Every callback the session installs on its services holds it weakly and does nothing after
// it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/display_capture.h"
#include "app/session/account_viewer_link.h"
#include "app/session/capture_resolution.h"
#include "app/session/host_dependencies.h"
#include "app/session/host_services.h"
#include "app/session/in_use_report.h"
#include "app/session/live_statistics.h"
#include "app/session/pairing_decision.h"
#include "app/session/session_displays.h"
#include "app/session/session_texts.h"
#include "app/session/viewer_control.h"
#include "core/input_event.h"
#include "core/mac_command.h"
#include "core/stream_profile.h"
#include "core/stream_scale.h"
#include "platform/date.h"
#include "platform/encoding.h"
#include "platform/liveness.h"
#include "platform/published.h"
#include "platform/run_loop.h"
#include "transport/backend/account_device.h"
#include "transport/backend/account_service.h"
#include "transport/signalling/network_route.h"
#include "transport/signalling/trusted_viewers.h"

namespace kv::peer {
class WebRTCPeer;
}
namespace kv::machine {
struct CursorSample;
struct LocalInputEvent;
}  // namespace kv::machine
namespace kv::platform {
class TerminationSignals;
}  // namespace kv::platform

namespace kv::session {

class HostSession {
 public:
  // What the session is built from (host_dependencies.h).
  using Dependencies = HostDependencies;

  using Uuid = platform::Uuid;
  using Date = kv::Date;

  static constexpr double kWatchdogInterval = 0.25;

  explicit HostSession(Dependencies dependencies);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // --- Published values ---------------------------------------------------------------------
  platform::Published<std::string, HostSession> state{std::string(texts::kReadyToShare)};
  platform::Published<std::optional<std::string>, HostSession> error_message;
  platform::Published<std::vector<machine::CaptureDisplay>, HostSession> displays;
  platform::Published<std::uint32_t, HostSession> selected_display{0};
  platform::Published<std::int64_t, HostSession> target_fps{120};
  platform::Published<CaptureResolution, HostSession> resolution{CaptureResolution::maximum};
  platform::Published<core::StreamScale, HostSession> stream_scale{core::StreamScale::balanced};
  platform::Published<std::optional<std::string>, HostSession> invitation_url;
  platform::Published<std::optional<std::string>, HostSession> pending_peer;
  platform::Published<bool, HostSession> pending_is_new_device{false};
  platform::Published<std::vector<signalling::TrustedViewer>, HostSession> approved_viewers;
  platform::Published<std::optional<Date>, HostSession> auto_approve_until;
  platform::Published<double, HostSession> captured_fps{0};
  platform::Published<std::int64_t, HostSession> encoded_width{0};
  platform::Published<std::int64_t, HostSession> encoded_height{0};
  platform::Published<double, HostSession> network_mbps{0};
  platform::Published<std::string, HostSession> route_text;
  platform::Published<std::optional<std::int64_t>, HostSession> round_trip_ms;
  platform::Published<bool, HostSession> is_hosting{false};
  platform::Published<bool, HostSession> is_streaming{false};
  platform::Published<bool, HostSession> update_required{false};
  platform::Published<std::optional<backend::AccountDevice>, HostSession> account_viewer;
  platform::Published<std::optional<std::string>, HostSession> dynamic_text;
  platform::Published<std::optional<Date>, HostSession> dynamic_held_until;
  platform::Published<std::optional<std::string>, HostSession> held_viewer_name;

  // The user's stream settings (the interface writes them; they apply at the next start).
  void setSelectedDisplay(std::uint32_t display_id) { assign(selected_display, display_id); }
  void setResolution(CaptureResolution value) { assign(resolution, value); }
  void setTargetFps(std::int64_t value) { assign(target_fps, value); }
  // Reads the signed-in account's trusted viewers again; approved_viewers follows.
  void reloadApprovedViewers() { pairing_->updateViewers({}); }
  // Forgets an approved viewer of the signed-in account; approved_viewers follows once the
  // store has been written.
  void forgetApprovedViewer(const Bytes& identity) { pairing_->forget(identity); }

  // --- Operations ---------------------------------------------------------------------------
  // Opens hosting: refuses (error_message) when an update is required or a permission is
  // missing, or when the peer's listener cannot start; otherwise is_hosting becomes true and
  // the peer reports its progress through `state`. A start that waits for this machine's
  // identity key and then fails ends the same way, is_hosting back to false.
  void startHosting();
  core::StreamProfile streamProfile() const;
  // The approval is kept in the keyring, which may ask once more; a sign-in it kept back comes
  // back with its answer.
  void approvePendingRequest();
  void declinePendingRequest() { pairing_->decline(); }
  // Re-reads the auto-approval window (after the interface turned it on or off).
  void refreshAutoApproval() { pairing_->refreshAutoApproval(); }
  // Re-reads the list of displays that may be shared (completes on the main loop).
  void refreshDisplays() { displays_->choice().refreshDisplays(); }
  // Ends the current attempt or session; `message` becomes `state`.
  void stop(const std::string& message, bool allow_display_hold);
  // Ends the virtual display on the user's request; nothing when there is none.
  void endDynamicDisplay() { displays_->choice().endVirtualDisplay(); }
  // The clean-up before the process quits, synchronous: stops moving windows and puts back
  // those that were moved, gives local input back, shows the pointer and removes the virtual
  // display.
  void prepareForTermination();
  // This machine's identity code, read from the secret store (the key created there when
  // missing) by the IdentityCodeReader; `completion` runs on the main loop, with nothing when
  // the key cannot be read.
  void identityCode(std::function<void(std::optional<std::string>)> completion) {
    services_.identity_code->get(std::move(completion));
  }
  // A small JPEG of a display's desktop (machine::desktopSnapshotJPEG), taken off the main
  // thread; `completion` runs on the main loop, with nothing when no picture can be made or the
  // session has no desktop pictures.
  void desktopSnapshotJPEG(std::uint32_t display_id, int max_width, std::function<void(std::optional<Bytes>)> completion);

  // Asked when a termination signal arrives (the owner quits the application).
  std::function<void()> on_quit_requested;
  // Asked when an account device's pairing request waits for the user.
  std::function<void()> on_attention_requested;

  // --- Owned services -----------------------------------------------------------------------
  backend::UpdateGate& update_gate() { return *services_.update_gate; }
  HostPermissions& permissions() { return *services_.permissions; }
  backend::AccountService& account() { return *services_.account; }
  // Reads and writes the store at once, on the calling thread (tests).
  signalling::TrustedViewers& trusted_viewers() { return pairing_->trusted_viewers(); }
  signalling::AutoApproval& auto_approval() { return pairing_->auto_approval(); }
  peer::WebRTCPeer& peer() { return *peer_; }
  machine::DisplayCapture& capture() { return *services_.capture; }
  machine::RemoteInputController& input_controller() { return *services_.input_controller; }
  KeepAwake& keep_awake() { return *services_.keep_awake; }
  backend::FeatureUsage& feature_usage() { return *services_.feature_usage; }
  machine::CursorWatcher& cursor_watcher() { return *services_.cursor_watcher; }

  // --- Session state (read-only) ------------------------------------------------------------
  const std::optional<Uuid>& authorized_epoch() const { return authorized_epoch_; }
  const std::optional<signalling::NetworkRoute>& current_route() const { return current_route_; }
  const std::optional<signalling::PairingRequest>& pending_request() const { return pairing_->state().pending; }
  // The parts, each with its own state: the pairing decision, the viewer's hold on input and
  // the session's displays (stream, arrangement, hold and choice).
  const PairingDecision& pairing() const { return *pairing_; }
  const ViewerControl& control() const { return *control_; }
  const SessionDisplays& session_displays() const { return *displays_; }
  // The viewer's name for the interface and the overlay.
  std::string viewerDisplayName() const;

 private:
  friend struct HostSessionTestAccess;

  template <typename T>
  void assign(platform::Published<T, HostSession>& field, T value) {
    if (!(field.get() == value)) field.set(std::move(value));
  }
  // A part's hook that publishes what the part hears into `field`.
  template <typename T>
  std::function<void(T)> publishTo(platform::Published<T, HostSession>& field) {
    return [this, &field](T value) { assign(field, std::move(value)); };
  }
  std::unique_ptr<LiveStatistics> makeStatistics();
  std::unique_ptr<AccountViewerLink> makeLink(signalling::Presence& presence);
  std::unique_ptr<PairingDecision> makePairing(platform::Defaults& defaults, platform::SecretStore& secrets);
  std::unique_ptr<SessionDisplays> makeDisplays();
  void wireCallbacks();
  void scheduleWatchdog();

  // Hosting and pairing
  void handleUpdateRequired(bool required);
  void handleStatus(const std::string& text);
  void handleSignedInUser(const std::optional<backend::AccountUser>& user);
  void handleAuthenticated(const Uuid& epoch);

  // Stopping
  void tearDownSession(bool allow_display_hold);
  void handleReroute(bool rerouting);

  // Routing
  void handleInput(const core::InputEvent& event);
  void handleCommand(core::MacCommand command);
  void handleFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns);
  void handleCaptureError(const std::string& message);
  void handleCursor(const machine::CursorSample& sample);
  void handleLocalInput(const machine::LocalInputEvent& event);

  // Watchdog
  void watchdogTick();

  Dependencies deps_;
  platform::RunLoop& loop_;
  platform::Liveness alive_;

  // Owned services and parts, in creation order.
  HostServices services_;
  std::unique_ptr<AccountViewerLink> link_;
  std::unique_ptr<PairingDecision> pairing_;
  std::shared_ptr<peer::WebRTCPeer> peer_;
  std::unique_ptr<ViewerControl> control_;
  std::unique_ptr<LiveStatistics> statistics_;
  std::unique_ptr<SessionDisplays> displays_;
  std::unique_ptr<InUseReport> report_;

  // Registrations
  platform::Subscription update_watch_;
  platform::Subscription account_observer_;
  platform::Subscription permission_observer_;
  platform::ScheduledTask watchdog_;
  std::unique_ptr<platform::TerminationSignals> quit_signals_;
  bool local_monitor_started_ = false;

  // Session state
  std::optional<Uuid> authorized_epoch_;
  std::optional<std::string> session_viewer_name_;  // the authorised viewer's name from its hello
  std::optional<signalling::NetworkRoute> current_route_;
};

}  // namespace kv::session
