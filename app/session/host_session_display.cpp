// HostSession: the viewer's display requests, mode switches, the viewer's own virtual display
// (beside this machine's screens or as the only one in use: overlay, local input taken away,
// pointer hidden, other windows kept on it and put back afterwards) and the clean-up at quit.

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/machine/in_use_status.h"
#include "app/machine/local_input_blocker.h"
#include "app/machine/local_input_monitor.h"
#include "app/machine/mac_display_modes.h"
#include "app/machine/pointer_hider.h"
#include "app/machine/remote_input_controller.h"
#include "app/machine/screen_overlay.h"
#include "app/machine/virtual_display.h"
#include "app/machine/window_corral.h"
#include "app/session/host_session.h"
#include "app/session/session_texts.h"
#include "core/display_mode_picker.h"
#include "core/dynamic_display_picker.h"
#include "platform/log.h"
#include "platform/main_thread.h"

namespace kv::session {

namespace {

constexpr double kOnlyThisSettleSeconds = 0.45;
constexpr double kHiDPIConfirmSeconds = 0.2;
constexpr double kHiDPIRoundSeconds = 0.1;
constexpr int kHiDPIRounds = 20;
constexpr double kCorralInterval = 2.0;
constexpr double kCorralMinSide = 100;
constexpr double kCorralTopStrip = 25;
constexpr double kDisplayReleaseDelay = 0.5;

std::string dynamicText(std::int64_t width, std::int64_t height, core::DynamicScreens screens) {
  return std::to_string(width) + " × " + std::to_string(height) + " · " +
         (screens == core::DynamicScreens::only_this ? texts::kDynamicOnlyScreen : texts::kDynamicBesideScreens);
}

}  // namespace

// The search for a size at which the virtual display shows twice its points in pixels.
struct HostSession::SettleState {
  Uuid generation;
  int width = 0;
  int height = 0;
  std::size_t candidate = 0;  // index into candidates(); past the end: the requested size again
  int round = 0;
  bool last_try = false;
  std::function<void(std::optional<core::IntSize>)> done;  // nothing: the generation went stale

  std::vector<std::pair<int, int>> candidates() const {
    return {{width, height}, {width, height + 2}, {width + 2, height}, {width + 2, height + 2}};
  }
};

// --- Display requests -------------------------------------------------------------------------

void HostSession::handleDisplayRequest(const core::DisplayRequest& request) {
  if (!authorized_epoch_) return;
  using Action = core::DisplayRequest::Action;
  if (request.action == Action::hold_dynamic) {
    if (!request.hold_seconds) return;
    if (*request.hold_seconds < 1) {
      dynamic_hold_deadline_.reset();
    } else {
      dynamic_hold_deadline_ = loop_.now().adding(static_cast<double>(*request.hold_seconds));
    }
    return;
  }
  if (!geometry_ || is_reconfiguring_display_) return;
  machine::DisplaySystem& system = *deps_.display_system;
  const std::uint32_t display_id = geometry_->display_id;
  const auto modeWithId = [&](std::int32_t id) -> std::optional<machine::DisplayMode> {
    for (const auto& mode : machine::MacDisplayModes::modes(system, display_id)) {
      if (mode.io_mode_id == id) return mode;
    }
    return std::nullopt;
  };

  switch (request.action) {
    case Action::set_mode: {
      if (!request.mode_id) return;
      if (const auto mode = modeWithId(*request.mode_id)) switchDisplayMode(*mode, display_id);
      return;
    }
    case Action::match_viewer: {
      if (!request.viewer_width || !request.viewer_height) return;
      std::vector<core::DisplayModeOption> options;
      for (const auto& mode : machine::MacDisplayModes::modes(system, display_id)) {
        options.push_back(machine::displayModeOption(mode));
      }
      const auto pick = core::DisplayModePicker::bestMatch(*request.viewer_width, *request.viewer_height, options);
      if (!pick) return;
      if (const auto mode = modeWithId(pick->id)) switchDisplayMode(*mode, display_id);
      return;
    }
    case Action::restore: {
      const auto original = original_modes_.find(display_id);
      if (original == original_modes_.end()) return;
      // Forgotten only once the display shows it again: a refused switch back is tried
      // again when the session stops.
      if (switchDisplayMode(original->second, display_id)) original_modes_.erase(display_id);
      return;
    }
    case Action::set_stream_scale: {
      if (!request.stream_scale || *request.stream_scale == stream_scale.get()) return;
      assign(stream_scale, *request.stream_scale);
      restartStream(0);
      return;
    }
    case Action::set_display: {
      if (!request.display_id || *request.display_id == display_id) return;
      const auto offered = machine::MacDisplayModes::displays(system);
      const bool listed = std::any_of(offered.begin(), offered.end(),
                                      [&](const core::MacDisplay& d) { return d.id == *request.display_id; });
      if (!listed) return;
      assign(selected_display, *request.display_id);
      restartStream(0);
      return;
    }
    case Action::set_dynamic: {
      if (!request.viewer_width || !request.viewer_height || !request.dynamic_size || !request.screens) return;
      startDynamicDisplay(*request.dynamic_size, *request.screens, request.viewer_is_tablet, *request.viewer_width,
                          *request.viewer_height);
      return;
    }
    case Action::end_dynamic: {
      if (!virtual_display_) return;
      closeDynamicDisplay();
      restartStream(800);
      return;
    }
    case Action::hold_dynamic:
      return;
  }
}

bool HostSession::switchDisplayMode(const machine::DisplayMode& mode, std::uint32_t display_id) {
  machine::DisplaySystem& system = *deps_.display_system;
  const auto current = system.currentMode(display_id);
  if (!current) return false;
  if (current->io_mode_id == mode.io_mode_id) return true;
  original_modes_.try_emplace(display_id, *current);
  beginDisplayReconfiguration();
  if (machine::MacDisplayModes::switchMode(system, mode, display_id)) {
    restartStream(600);
    return true;
  }
  is_reconfiguring_display_ = false;
  sendDisplayState();  // the viewer sees that nothing changed
  return false;
}

void HostSession::restoreOriginalModes() {
  for (const auto& [display_id, mode] : original_modes_) {
    // A display that refuses is skipped.
    if (!machine::MacDisplayModes::switchMode(*deps_.display_system, mode, display_id)) {
      platform::logError("session", "display {} did not take its original mode back", display_id);
    }
  }
  original_modes_.clear();
  is_reconfiguring_display_ = false;
}

// --- The viewer's virtual display -------------------------------------------------------------

void HostSession::startDynamicDisplay(core::DynamicDisplaySize size, core::DynamicScreens screens,
                                      std::optional<bool> is_tablet, double viewer_width, double viewer_height) {
  const auto picked = core::DynamicDisplayPicker::size(viewer_width, viewer_height, size, is_tablet);
  if (!picked) return;
  const core::DynamicDisplayState next{picked->width, picked->height, size, screens};
  if (dynamic_state_ == next && virtual_display_ && virtual_display_->displayId() == selected_display.get()) return;
  beginDisplayReconfiguration();

  const bool entered_only_this = screens == core::DynamicScreens::only_this && !is_only_screen_;
  if (entered_only_this) {
    is_only_screen_ = true;
    std::set<std::uint32_t> uncovered;
    if (virtual_display_) uncovered.insert(virtual_display_->displayId());
    if (auto* cover = overlay()) cover->show(viewerDisplayName(), uncovered, true);
    startBlockingLocalInput();
    hidePointer();
  }
  if (!snapshot_task_) startWindowSnapshot();

  const auto previous = dynamic_state_;
  dynamic_state_ = next;
  assign(dynamic_text, std::optional(dynamicText(next.width, next.height, screens)));
  dynamic_generation_ = Uuid::random();

  scheduleDynamicStep(entered_only_this ? kOnlyThisSettleSeconds : 0,
                      [this, generation = dynamic_generation_, next, entered_only_this, previous] {
                        continueDynamicDisplay(generation, next, entered_only_this, previous);
                      });
}

void HostSession::scheduleDynamicStep(double delay, std::function<void()> step) {
  std::erase_if(dynamic_tasks_, [](const platform::ScheduledTask& task) { return !task.isPending(); });
  dynamic_tasks_.push_back(loop_.schedule(delay, alive_.whileAlive(std::move(step))));
}

void HostSession::continueDynamicDisplay(const Uuid& generation, const core::DynamicDisplayState& next,
                                         bool entered_only_this, const std::optional<core::DynamicDisplayState>& previous) {
  if (generation != dynamic_generation_) return;
  const int width = static_cast<int>(next.width), height = static_cast<int>(next.height);
  if (virtual_display_) {
    if (!virtual_display_->apply(width, height)) {
      // The display keeps the size it had: so do the state and the line that describe it.
      dynamic_state_ = previous;
      assign(dynamic_text, previous ? std::optional(dynamicText(previous->width, previous->height, previous->screens))
                                    : std::nullopt);
      is_reconfiguring_display_ = false;
      sendDisplayState();
      return;
    }
  } else {
    const std::string name = texts::kVirtualDisplayNamePrefix +
                             (account_viewer.get() ? account_viewer.get()->name : texts::kVirtualDisplayUnnamedViewer);
    auto display = deps_.virtual_displays ? deps_.virtual_displays->create(name, width, height) : nullptr;
    if (!display) {
      platform::logError("session", "no virtual display of {}x{} points could be made", width, height);
      if (entered_only_this) leaveOnlyThisScreen();
      discardWindowSnapshot();
      dynamic_state_.reset();
      assign(dynamic_text, std::optional<std::string>());
      is_reconfiguring_display_ = false;
      assign(error_message, std::optional<std::string>(texts::kCouldNotCreateDisplay));
      dynamic_failed_ = true;
      sendDisplayState();
      return;
    }
    display_before_dynamic_ = selected_display.get();
    virtual_display_ = std::move(display);
    restoreOriginalModes();
    is_reconfiguring_display_ = true;
    if (overlay_) overlay_->uncover(virtual_display_->displayId());
  }

  auto settle = std::make_shared<SettleState>();
  settle->generation = generation;
  settle->width = width;
  settle->height = height;
  settle->done = [this, generation, screens = next.screens](std::optional<core::IntSize> reached) {
    if (!reached) return;
    assign(dynamic_text, std::optional(dynamicText(reached->width, reached->height, screens)));
    if (!virtual_display_ || generation != dynamic_generation_) return;
    assign(selected_display, virtual_display_->displayId());
    virtual_display_->placeBesideMainDisplay();
    if (screens == core::DynamicScreens::only_this) {
      startCorralling(virtual_display_->displayId());
    } else if (is_only_screen_) {
      leaveOnlyThisScreen();
    }
    restartStream(300);
  };
  settleHiDPIMode(std::move(settle));
}

// Tries the requested size and three sizes two points larger until the display shows one at
// twice its points in pixels; when none does, goes on with the requested size as it is.
void HostSession::settleHiDPIMode(std::shared_ptr<SettleState> settle) {
  if (settle->generation != dynamic_generation_ || !virtual_display_) {
    settle->done(std::nullopt);
    return;
  }
  const auto candidates = settle->candidates();
  if (settle->candidate >= candidates.size()) {
    settle->last_try = true;
    virtual_display_->apply(settle->width, settle->height);
  } else if (settle->candidate > 0) {
    const auto [width, height] = candidates[settle->candidate];
    if (!virtual_display_->apply(width, height)) {
      ++settle->candidate;
      settleHiDPIMode(std::move(settle));
      return;
    }
  }
  settle->round = 0;
  settleRound(std::move(settle));
}

void HostSession::settleRound(std::shared_ptr<SettleState> settle) {
  if (settle->generation != dynamic_generation_ || !virtual_display_) {
    settle->done(std::nullopt);
    return;
  }
  const auto inForce = [this] { return core::IntSize{virtual_display_->width(), virtual_display_->height()}; };
  if (virtual_display_->isInHiDPIMode()) {
    scheduleDynamicStep(kHiDPIConfirmSeconds, [this, settle, inForce] {
      settle->done(settle->generation == dynamic_generation_ && virtual_display_ ? std::optional(inForce())
                                                                                 : std::nullopt);
    });
    return;
  }
  if (settle->round >= kHiDPIRounds) {
    if (settle->last_try) {
      settle->done(inForce());
    } else {
      ++settle->candidate;
      settleHiDPIMode(std::move(settle));
    }
    return;
  }
  ++settle->round;
  virtual_display_->selectHiDPIMode();
  scheduleDynamicStep(kHiDPIRoundSeconds, [this, settle] { settleRound(settle); });
}

void HostSession::closeDynamicDisplay() {
  dynamic_hold_deadline_.reset();
  assign(dynamic_held_until, std::optional<Date>());
  held_viewer_id_.reset();
  assign(held_viewer_name, std::optional<std::string>());
  if (!virtual_display_) return;
  dynamic_generation_ = Uuid::random();
  beginDisplayReconfiguration();

  const bool was_only_screen = is_only_screen_;
  cancelCorralling();
  is_only_screen_ = false;

  const std::uint32_t display_id = virtual_display_->displayId();
  const int key = next_release_++;
  display_releases_[key] = DisplayRelease{std::move(virtual_display_), was_only_screen, {}};
  dynamic_state_.reset();
  assign(dynamic_text, std::optional<std::string>());
  if (display_before_dynamic_) {
    assign(selected_display, *display_before_dynamic_);
    display_before_dynamic_.reset();
  }
  sent_wallpapers_.erase(display_id);

  // The display goes only once the windows are back on the other screens, and a moment later.
  if (!snapshot_task_ && !was_only_screen) {
    completeDisplayRelease(key);
    return;
  }
  restoreWindowsInBackground(true, alive_.whileAlive([this, key] {
    auto found = display_releases_.find(key);
    if (found == display_releases_.end()) return;
    found->second.timer =
        loop_.schedule(kDisplayReleaseDelay, alive_.whileAlive([this, key] { completeDisplayRelease(key); }));
  }));
}

void HostSession::completeDisplayRelease(int key) {
  auto release = display_releases_.extract(key);
  if (release.empty()) return;
  // A viewer that made the display the only screen again meanwhile keeps the arrangement.
  if (release.mapped().was_only_screen && !is_only_screen_) {
    stopBlockingLocalInput();
    showPointer();
    if (overlay_) overlay_->hide(true);
  }
}  // the display object goes here, and with it the display

void HostSession::endDynamicDisplay() {
  KV_ASSERT_MAIN_THREAD();
  if (!virtual_display_) return;
  dynamic_cancelled_ = true;
  closeDynamicDisplay();
  if (!authorized_epoch_) {
    is_reconfiguring_display_ = false;
  } else {
    restartStream(800);
  }
}

void HostSession::holdDynamicDisplay(Date until) {
  assign(dynamic_held_until, std::optional<Date>(until));
  held_viewer_id_ = account_viewer.get() ? std::optional(account_viewer.get()->id) : std::nullopt;
  assign(held_viewer_name, std::optional<std::string>(viewerDisplayName()));
  cancelCorralling();
  restoreWindowsInBackground(false);
  if (is_only_screen_) {
    stopBlockingLocalInput();
    showPointer();
    if (auto* cover = overlay()) cover->showAwayHold(until);
  }
}

void HostSession::leaveOnlyThisScreen() {
  if (!is_only_screen_) return;
  is_only_screen_ = false;
  cancelCorralling();
  restoreWindowsInBackground(false);
  stopBlockingLocalInput();
  showPointer();
  if (overlay_) overlay_->hide(true);
}

// --- Windows of other applications ------------------------------------------------------------

void HostSession::startWindowSnapshot() {
  if (!window_corral_) return;
  snapshot_task_ = runInBackground([corral = window_corral_.get()] { corral->rememberAllPlacements(); });
}

void HostSession::startCorralling(std::uint32_t display_id) {
  cancelCorralling();
  corralTick(display_id);
}

// One round of keeping the other windows on the display: the display's bounds are read here,
// the windows are moved in the background, after the snapshot of where they were.
void HostSession::corralTick(std::uint32_t display_id) {
  corral_timer_ = loop_.schedule(kCorralInterval, alive_.whileAlive([this, display_id] { corralTick(display_id); }));
  if (!window_corral_ || !deps_.corral_windows) return;
  if (corral_pass_.valid() && corral_pass_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  const core::DesktopRect bounds = deps_.capture_source->displayBounds(display_id);
  if (!(bounds.width > kCorralMinSide && bounds.height > kCorralMinSide)) return;
  const machine::CorralRect target{bounds.x, bounds.y + kCorralTopStrip, bounds.width,
                                   bounds.height - kCorralTopStrip};
  corral_pass_ = runInBackground([corral = window_corral_.get(), windows = deps_.corral_windows,
                                  snapshot = snapshot_task_, target] {
    if (snapshot) snapshot->wait();
    if (!windows->isTrusted()) return;
    double offset = 0;
    corral->corral(target, offset);
  });
}

void HostSession::cancelCorralling() {
  corral_timer_.cancel();
  // A pass under way finishes first, so that nothing is moved after this returns.
  if (corral_pass_.valid()) corral_pass_.wait();
  corral_pass_ = {};
}

void HostSession::restoreWindowsInBackground(bool then_discard, std::function<void()> done) {
  std::optional<std::shared_future<void>> snapshot = then_discard ? std::exchange(snapshot_task_, std::nullopt)
                                                                  : snapshot_task_;
  if (!window_corral_) {
    if (done) loop_.post(std::move(done));
    return;
  }
  runInBackground([this, corral = window_corral_.get(), snapshot, then_discard, done = std::move(done)] {
    if (snapshot) snapshot->wait();
    corral->restorePlacements();
    if (then_discard) corral->discardPlacements();
    if (done) loop_.post(done);
  });
}

void HostSession::discardWindowSnapshot() {
  auto snapshot = std::exchange(snapshot_task_, std::nullopt);
  if (!window_corral_) return;
  runInBackground([corral = window_corral_.get(), snapshot] {
    if (snapshot) snapshot->wait();
    corral->discardPlacements();
  });
}

std::shared_future<void> HostSession::runInBackground(std::function<void()> work) {
  std::erase_if(background_, [](const std::shared_future<void>& task) {
    return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  auto task = std::async(std::launch::async, std::move(work)).share();
  background_.push_back(task);
  return task;
}

void HostSession::waitForBackgroundWork() {
  for (const auto& task : background_) task.wait();
  background_.clear();
}

// --- Local pointer, input and screens ---------------------------------------------------------

void HostSession::hidePointer() {
  if (pointer_visibility_.is_hidden) return;
  // The system's permission to change the pointer while in the background has no counterpart
  // here: hiding works from any client.
  pointer_visibility_.did_allow_background = true;
  pointer_visibility_.is_hidden = deps_.pointer_hider && deps_.pointer_hider->hide();
}

void HostSession::showPointer() {
  if (!pointer_visibility_.is_hidden) return;
  if (deps_.pointer_hider) deps_.pointer_hider->show();
  pointer_visibility_.is_hidden = false;
}

machine::ScreenOverlay* HostSession::overlay() {
  if (!overlay_ && deps_.make_overlay) {
    overlay_ = deps_.make_overlay();
    if (overlay_) overlay_->on_end_dynamic = alive_.whileAlive([this] { endDynamicDisplay(); });
  }
  return overlay_.get();
}

void HostSession::startBlockingLocalInput() {
  if (!deps_.local_input_devices) return;
  if (!local_input_blocker_) {
    local_input_blocker_ = std::make_unique<machine::LocalInputBlocker>(loop_, *deps_.local_input_devices);
    local_input_blocker_->on_escape_hold_changed = alive_.whileAlive([this](std::optional<Date> down_at) {
      if (auto* cover = overlay()) cover->status().escape_down_at = down_at;
    });
    local_input_blocker_->on_escape_held = alive_.whileAlive([this] { endDynamicDisplay(); });
  }
  if (!local_input_blocker_->start()) platform::logError("session", "local input could not be blocked");
  if (auto* cover = overlay()) cover->status().input_blocked = local_input_blocker_->isBlocking();
}

void HostSession::stopBlockingLocalInput() {
  if (local_input_blocker_) local_input_blocker_->stop();
  if (overlay_) overlay_->status().input_blocked = false;
}

// --- Quitting ---------------------------------------------------------------------------------

void HostSession::prepareForTermination() {
  KV_ASSERT_MAIN_THREAD();
  cancelCorralling();
  if (auto snapshot = std::exchange(snapshot_task_, std::nullopt); snapshot && window_corral_) {
    snapshot->wait();
    window_corral_->restorePlacements();
    window_corral_->discardPlacements();
  }
  // Windows that a closing display is putting back are back before anything else goes.
  waitForBackgroundWork();
  stopBlockingLocalInput();
  showPointer();
  if (local_monitor_started_ && deps_.local_input_monitor) {
    deps_.local_input_monitor->stop();
    local_monitor_started_ = false;
  }
  keep_awake_->setHeld(false);
  // Virtual displays go with the process: take them away now, with what covered the screens.
  const bool covered = is_only_screen_ || std::any_of(display_releases_.begin(), display_releases_.end(),
                                                      [](const auto& entry) { return entry.second.was_only_screen; });
  if (covered && overlay_) overlay_->hide(false);
  display_releases_.clear();
}

}  // namespace kv::session
