// HostSession: construction and wiring, hosting, the pairing decision and the stop paths.

#include "app/session/host_session.h"
#include "platform/main_thread.h"

#include <exception>
#include <utility>

#include "app/machine/cursor_watcher.h"
#include "app/machine/desktop_snapshot.h"
#include "app/machine/local_input_monitor.h"
#include "app/machine/remote_input_controller.h"
#include "app/session/session_texts.h"
#include "platform/log.h"
#include "platform/session_activity.h"
#include "platform/termination_signals.h"
#include "transport/backend/feature_usage.h"
#include "transport/backend/update_gate.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/auto_approval.h"

namespace kv::session {

namespace {

bool beginsWithDirectFailure(const std::string& text) {
  return text.starts_with(peer::WebRTCPeer::direct_failure_prefix);
}

}  // namespace

HostSession::HostSession(Dependencies dependencies)
    : deps_(HostDependencies::checked(std::move(dependencies))), loop_(*deps_.run_loop), services_(deps_) {
  KV_ASSERT_MAIN_THREAD();
  platform::SecretStore& secrets = *deps_.secrets;
  if (!deps_.peer_services.run_loop) deps_.peer_services.run_loop = &loop_;
  if (!deps_.peer_services.secret_store) deps_.peer_services.secret_store = &secrets;

  selected_display.set(DisplayChoice::firstChoice(deps_.display_system->screens()));

  link_ = makeLink(*deps_.presence);
  pairing_ = makePairing(*deps_.defaults, secrets);
  peer_ = peer::WebRTCPeer::create(true, deps_.peer_services);
  // Read now, so that the first start need not wait for the store; a key that cannot be had
  // (a keyring prompt dismissed) is said in the window at once, unless a start already says more.
  peer_->readIdentityAhead(alive_.whileAlive([this](const std::string& reason) {
    if (!is_hosting.get() && !error_message.get()) assign(error_message, std::optional<std::string>(reason));
  }));
  control_ = std::make_unique<ViewerControl>(
      input_controller(), ViewerControl::Hooks{alive_.whileAlive([this](const std::string& text, bool allow_hold) {
        stop(text, allow_hold);
      })});
  statistics_ = makeStatistics();
  displays_ = makeDisplays();
  report_ = std::make_unique<InUseReport>(
      InUseReport::Services{&feature_usage(), deps_.in_use_status, &displays_->arrangement()});

  wireCallbacks();
}

HostSession::~HostSession() {
  KV_ASSERT_MAIN_THREAD();
  alive_.end();
  services_.identity_code.reset();  // waits for a read in flight
  if (local_monitor_started_ && deps_.local_input_monitor) deps_.local_input_monitor->stop();
  if (deps_.session_activity) deps_.session_activity->stop();
  // The stream first; the arrangement's window work in the background ends here, before the
  // services it uses go.
  displays_.reset();
  // The peer outlives nothing of ours: clear its callbacks before the members it calls go.
  if (peer_) {
    peer_->on_state = nullptr;
    peer_->on_disconnect = nullptr;
    peer_->disconnect();
  }
}

void HostSession::wireCallbacks() {
  update_watch_ =
      update_gate().is_required.subscribe(alive_.whileAlive([this](bool value) { handleUpdateRequired(value); }));
  handleUpdateRequired(update_gate().is_required.get());  // the value in force at subscription
  update_gate().refreshHourly(loop_);

  peer_->on_state = alive_.whileAlive([this](const std::string& text) { handleStatus(text); });
  // A start that waited for the identity key and failed ends as one that threw.
  peer_->on_start_failed = alive_.whileAlive([this](const std::string& reason) {
    tearDownSession(true);
    assign(error_message, std::optional<std::string>(reason.empty() ? texts::kCouldNotStartLocalSharing : reason));
  });
  peer_->on_pairing_request =
      alive_.whileAlive([this](const signalling::PairingRequest& request) { pairing_->request(request); });
  account().on_connect_request =
      alive_.whileAlive([this](const backend::AccountDevice& device) { link_->connectRequest(device); });

  refreshAutoApproval();

  account_observer_ = account().user.subscribe(
      alive_.whileAlive([this](const std::optional<backend::AccountUser>& user) { handleSignedInUser(user); }));
  handleSignedInUser(account().user.get());

  // Only a change to "allowed" matters; the value at subscription is not delivered.
  permission_observer_ = permissions().capture_allowed.subscribe(alive_.whileAlive([this](bool allowed) {
    if (allowed) loop_.post(alive_.whileAlive([this] { refreshDisplays(); }));
  }));

  cursor_watcher().on_cursor = alive_.whileAlive([this](const machine::CursorSample& sample) { handleCursor(sample); });

  peer_->on_reroute = alive_.whileAlive([this](bool rerouting) { handleReroute(rerouting); });
  peer_->on_authenticated = alive_.whileAlive([this](const Uuid& epoch) { handleAuthenticated(epoch); });
  peer_->on_disconnect = alive_.whileAlive([this] { tearDownSession(true); });
  peer_->on_input = alive_.whileAlive([this](const core::InputEvent& event) { handleInput(event); });
  peer_->on_viewer_display_control = alive_.whileAlive([this] { displays_->stream().viewerTookDisplayControl(); });
  peer_->on_picture_lost = alive_.whileAlive([this] { capture().grabAnew(); });
  peer_->on_display_request =
      alive_.whileAlive([this](const core::DisplayRequest& request) { displays_->choice().request(request); });
  peer_->on_command = alive_.whileAlive([this](core::MacCommand command) { handleCommand(command); });

  capture().setOnFrame(alive_.whileAlive(
      [this](platform::PixelBufferRef frame, std::int64_t timestamp_ns) { handleFrame(frame, timestamp_ns); }));
  capture().on_error = alive_.whileAlive([this](const std::string& message) { handleCaptureError(message); });

  scheduleWatchdog();

  if (deps_.local_input_monitor) {
    deps_.local_input_monitor->start(
        alive_.whileAlive([this](const machine::LocalInputEvent& event) { handleLocalInput(event); }));
    local_monitor_started_ = true;
  }

  if (deps_.watch_termination_signals) {
    quit_signals_ = std::make_unique<platform::TerminationSignals>(loop_, alive_.whileAlive([this](int) {
                                                                      if (auto quit = on_quit_requested) quit();
                                                                    }));
  }

  if (deps_.session_activity) {
    deps_.session_activity->start(alive_.whileAlive([this] { stop(texts::kSessionInactive, false); }));
  }

  if (deps_.corral_windows) {
    loop_.post(alive_.whileAlive([this] { displays_->arrangement().restoreSavedPlacements(); }));
  }
}

void HostSession::scheduleWatchdog() {
  watchdog_ = loop_.schedule(kWatchdogInterval, alive_.whileAlive([this] {
                               scheduleWatchdog();
                               watchdogTick();
                             }));
}

void HostSession::desktopSnapshotJPEG(std::uint32_t display_id, int max_width,
                                      std::function<void(std::optional<Bytes>)> completion) {
  KV_ASSERT_MAIN_THREAD();
  if (!services_.snapshotter) {
    loop_.post([completion = std::move(completion)] { completion(std::nullopt); });
    return;
  }
  services_.snapshotter->desktopSnapshotJPEG(display_id, max_width, std::move(completion));
}

// --- Hosting ----------------------------------------------------------------------------------

core::StreamProfile HostSession::streamProfile() const {
  return session::streamProfile(resolution.get(), target_fps.get());
}

void HostSession::approvePendingRequest() {
  deps_.secrets->askAgain();
  pairing_->approve();
  account().retrySavedSession();
}

void HostSession::startHosting() {
  KV_ASSERT_MAIN_THREAD();
  // The person acted: a keyring whose prompt they dismissed may ask once more, and a sign-in it
  // kept back at start-up is asked for again.
  deps_.secrets->askAgain();
  account().retrySavedSession();
  if (update_required.get()) {
    assign(error_message, std::optional<std::string>(texts::kUpdateToShare));
    return;
  }
  permissions().refresh(false);
  if (!permissions().allowsSharing()) {
    assign(error_message, std::optional<std::string>(texts::kAllowPermissions));
    return;
  }
  assign(error_message, std::optional<std::string>());
  peer_->setProfile(streamProfile());
  try {
    peer_->startHosting();
  } catch (const std::exception& e) {
    platform::logError("session", "local sharing could not start: {}", e.what());
    assign(error_message, std::optional<std::string>(texts::kCouldNotStartLocalSharing));
    return;
  }
  assign(is_hosting, true);
}

void HostSession::handleUpdateRequired(bool required) {
  assign(update_required, required);
  if (required && is_hosting.get() && !is_streaming.get()) stop(texts::kUpdateRequired, false);
}

void HostSession::handleStatus(const std::string& text) {
  assign(state, text);
  if (beginsWithDirectFailure(text)) assign(error_message, std::optional<std::string>(text));
  std::optional<std::string> url;
  if (!authorized_epoch_ && peer_->pairing_invitation()) url = peer_->pairing_invitation()->encodedURL();
  assign(invitation_url, url);
  link_->invitationOffered(invitation_url.get());
}

std::unique_ptr<AccountViewerLink> HostSession::makeLink(signalling::Presence& presence) {
  AccountViewerLink::Hooks hooks;
  hooks.viewer = [this] { return account_viewer.get(); };
  hooks.publish_viewer = publishTo(account_viewer);
  hooks.held_viewer_id = [this] { return displays_->hold().state().viewer_id; };
  hooks.is_hosting = [this] { return is_hosting.get(); };
  hooks.stop = [this](const std::string& text, bool allow_display_hold) { stop(text, allow_display_hold); };
  hooks.release_hold = [this] { displays_->releaseHold(); };
  hooks.start_hosting = [this] { startHosting(); };
  hooks.publish_state = publishTo(state);
  hooks.send_invitation = [this](const std::string& url, const backend::AccountDevice& device) {
    account().sendInvitation(url, device);
  };
  return std::make_unique<AccountViewerLink>(presence, loop_, std::move(hooks));
}

// --- Pairing decision -------------------------------------------------------------------------

std::unique_ptr<PairingDecision> HostSession::makePairing(platform::Defaults& defaults, platform::SecretStore& secrets) {
  PairingDecision::Services services;
  services.run_loop = &loop_;
  services.secret_work = deps_.secret_work;
  auto storage = deps_.trusted_viewer_storage
                     ? deps_.trusted_viewer_storage
                     : std::make_shared<signalling::TrustedViewers::KeychainStorage>(secrets);
  services.trusted_viewers = std::make_shared<signalling::TrustedViewers>(std::move(storage));
  services.auto_approval =
      std::make_unique<signalling::AutoApproval>(defaults, signalling::AutoApproval::clockOf(loop_));

  PairingDecision::Hooks hooks;
  hooks.account = [this] {
    const auto& user = account().user.get();
    return user ? std::optional(user->uid) : std::nullopt;
  };
  hooks.from_account_device = [this] { return account_viewer.get().has_value(); };
  hooks.permitted = [this] {
    permissions().refresh(false);
    return permissions().allowsSharing();
  };
  // Say why, rather than leaving the user with a viewer that simply vanished.
  hooks.refused = [this] { assign(error_message, std::optional<std::string>(texts::kAllowPermissions)); };
  hooks.accept = [this] { peer_->acceptPeer(); };
  hooks.reject = [this] { peer_->rejectPeer(); };
  hooks.publish_pending = publishTo(pending_peer);
  hooks.publish_new_device = publishTo(pending_is_new_device);
  hooks.publish_viewers = publishTo(approved_viewers);
  hooks.publish_auto_approve_until = publishTo(auto_approve_until);
  hooks.attention = [this] {
    if (auto attention = on_attention_requested) attention();
  };
  return std::make_unique<PairingDecision>(std::move(services), std::move(hooks));
}

void HostSession::handleSignedInUser(const std::optional<backend::AccountUser>& user) {
  if (!user) {
    assign(approved_viewers, std::vector<signalling::TrustedViewer>{});
    link_->signedIn(std::nullopt);
    return;
  }
  reloadApprovedViewers();
  link_->signedIn(account().device());
}

void HostSession::handleAuthenticated(const Uuid& epoch) {
  pairing_->clear(false);
  assign(invitation_url, std::optional<std::string>());
  authorized_epoch_ = epoch;
  // The peer forgets the viewer's name as it tears down, before this session's own tear-down
  // names the viewer a display is held for; keep it for the session.
  session_viewer_name_ = peer_->peer_name();
  if (error_message.get() && beginsWithDirectFailure(*error_message.get())) {
    assign(error_message, std::optional<std::string>());
  }
  control_->expectFirstControl(loop_.uptime());
  const auto viewer_id = account_viewer.get() ? std::optional(account_viewer.get()->id) : std::nullopt;
  displays_->sessionStarted(viewer_id);
  loop_.post(alive_.whileAlive([this, epoch] { displays_->stream().start(epoch); }));
}

// --- Stopping ---------------------------------------------------------------------------------

void HostSession::stop(const std::string& message, bool allow_display_hold) {
  KV_ASSERT_MAIN_THREAD();
  authorized_epoch_.reset();
  control_->releaseAll();
  peer_->disconnect();  // runs tearDownSession(true) first when the peer had a session
  tearDownSession(allow_display_hold);
  assign(state, message);
}

void HostSession::tearDownSession(bool allow_display_hold) {
  feature_usage().finish();
  cursor_watcher().stop();

  // Held or let go, no longer reconfiguring, pictures and restarts dropped, modes put back.
  displays_->sessionEnded(allow_display_hold, loop_.now());

  authorized_epoch_.reset();
  session_viewer_name_.reset();
  control_->end();

  assign(invitation_url, std::optional<std::string>());
  pairing_->clear(true);
  link_->end();
  assign(is_hosting, false);
  assign(is_streaming, false);

  displays_->stream().forgetGeometry();
  statistics_->reset();  // the figures of no session

  capture().stop();
}

void HostSession::handleReroute(bool rerouting) {
  if (!rerouting) return;
  control_->pause(loop_.uptime(), authorized_epoch_.has_value());
  assign(route_text, std::string(texts::kRouteSwitching));
}

std::string HostSession::viewerDisplayName() const {
  if (account_viewer.get()) return account_viewer.get()->name;
  if (held_viewer_name.get()) return *held_viewer_name.get();
  if (peer_->peer_name()) return *peer_->peer_name();
  if (session_viewer_name_) return *session_viewer_name_;
  return texts::kUnnamedViewer;
}

}  // namespace kv::session
