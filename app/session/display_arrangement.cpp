// DisplayArrangement: the viewer's display requests, mode switches, the viewer's own virtual
// display (beside this machine's screens or as the only one in use: overlay, local input taken
// away, pointer hidden, other windows kept on it and put back afterwards) and the clean-up at quit.

#include "app/session/display_arrangement.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "app/machine/in_use_status.h"
#include "app/machine/local_input_blocker.h"
#include "app/machine/mac_display_modes.h"
#include "app/machine/pointer_hider.h"
#include "app/machine/screen_overlay.h"
#include "app/machine/virtual_display.h"
#include "app/machine/window_corral.h"
#include "app/session/session_texts.h"
#include "core/display_mode_picker.h"
#include "core/dynamic_display_picker.h"
#include "platform/log.h"

namespace kv::session {

namespace {

// Wait before the display is made or resized when this request entered only-this-screen; it comes
// after the overlay, the input block and the hidden pointer are in place.
constexpr double kOnlyThisSettleSeconds = 0.45;
// A display found in HiDPI is confirmed 0.2 s later. Each round asks for HiDPI and checks again
// 0.1 s later, for up to 20 rounds, so a size gets about 2 s before the next candidate.
constexpr double kHiDPIConfirmSeconds = 0.2;
constexpr double kHiDPIRoundSeconds = 0.1;
constexpr int kHiDPIRounds = 20;
// Corralling runs every 2 s. A display with a side of 100 or less is skipped. The target leaves a
// 25-point strip at the top: a display at (1920, 0) of 1280×800 gives (1920, 25, 1280, 775).
constexpr double kCorralInterval = 2.0;
constexpr double kCorralMinSide = 100;
constexpr double kCorralTopStrip = 25;
// Pause after the windows are back before a closed display is destroyed.
constexpr double kDisplayReleaseDelay = 0.5;

// For 1280, 800 and only_this, this gives "1280 × 800 · " followed by kDynamicOnlyScreen.
std::string dynamicText(std::int64_t width, std::int64_t height, core::DynamicScreens screens) {
  return std::to_string(width) + " × " + std::to_string(height) + " · " +
         (screens == core::DynamicScreens::only_this ? texts::kDynamicOnlyScreen : texts::kDynamicBesideScreens);
}

// Called in the initializer list, so a null loop throws before loop_ is bound to it.
platform::RunLoop& requiredLoop(platform::RunLoop* loop) {
  if (!loop) throw std::invalid_argument("DisplayArrangement needs a run loop");
  return *loop;
}

}  // namespace

// The search for a size at which the virtual display shows twice its points in pixels.
struct DisplayArrangement::SettleState {
  platform::Generation::Token generation;
  int width = 0;
  int height = 0;
  std::size_t candidate = 0;  // index into candidates(); past the end: the requested size again
  // Rounds of asking for HiDPI at the current candidate; reset to 0 for each candidate.
  int round = 0;
  // Set once every candidate has failed and the requested size is applied again. When its rounds
  // run out, done() gets whatever size is in force.
  bool last_try = false;
  std::function<void(std::optional<core::IntSize>)> done;  // nothing: the generation went stale

  // For a request of 1280×800: 1280×800, 1280×802, 1282×800, 1282×802. Index 0 is never applied by
  // settleHiDPIMode, because continueDynamicDisplay has already given the display that size.
  std::vector<std::pair<int, int>> candidates() const {
    return {{width, height}, {width, height + 2}, {width + 2, height}, {width + 2, height + 2}};
  }
};

DisplayArrangement::DisplayArrangement(Services services, Hooks hooks)
    : services_(std::move(services)), hooks_(std::move(hooks)), loop_(requiredLoop(services_.run_loop)) {
  // These two services are used later without null checks, so they are required here. The virtual
  // display service, corral windows, pointer hider, input devices and overlay factory are
  // optional.
  if (!services_.display_system || !services_.capture_source) {
    throw std::invalid_argument("DisplayArrangement needs a display system and a capture source");
  }
  if (services_.corral_windows) {
    window_corral_ = std::make_unique<machine::WindowCorral>(*services_.corral_windows, services_.placements_file);
  }
  // Fixed at construction; describe() reports it on every display state.
  supports_dynamic_ = services_.virtual_displays && services_.virtual_displays->isSupported();
}

DisplayArrangement::~DisplayArrangement() {
  // Ended first, so callbacks wrapped by alive_.whileAlive that are still queued do nothing once
  // the members start going.
  alive_.end();
  // Window work in the background uses the corral: it ends before the corral does.
  cancelCorralling();
  // Background work holds this or the raw corral pointer, so it must finish before those are
  // destroyed.
  waitForBackgroundWork();
}

bool DisplayArrangement::hasVirtualDisplay() const { return state_.virtual_display != nullptr; }

// --- Display requests -------------------------------------------------------------------------

void DisplayArrangement::handleRequest(const core::DisplayRequest& request, std::uint32_t display_id) {
  using Action = core::DisplayRequest::Action;
  machine::DisplaySystem& system = *services_.display_system;
  // Finds a mode by io_mode_id among the modes the display lists now. An id no longer listed
  // yields nothing, and the request is dropped.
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
      // The picker gets the viewer's size and every listed mode. When it finds no pick, the
      // display is left as it is.
      const auto pick = core::DisplayModePicker::bestMatch(*request.viewer_width, *request.viewer_height, options);
      if (!pick) return;
      if (const auto mode = modeWithId(pick->id)) switchDisplayMode(*mode, display_id);
      return;
    }
    case Action::restore: {
      const auto original = state_.original_modes.find(display_id);
      if (original == state_.original_modes.end()) return;
      // Forgotten only once the display shows it again: a refused switch back is tried
      // again when the session stops.
      if (switchDisplayMode(original->second, display_id)) state_.original_modes.erase(display_id);
      return;
    }
    case Action::set_dynamic: {
      if (!request.viewer_width || !request.viewer_height || !request.dynamic_size || !request.screens) return;
      startDynamicDisplay(*request.dynamic_size, *request.screens, request.viewer_is_tablet, *request.viewer_width,
                          *request.viewer_height);
      return;
    }
    case Action::end_dynamic:
    case Action::set_stream_scale:
    case Action::set_display:
    case Action::hold_dynamic:
      return;
  }
}

bool DisplayArrangement::switchDisplayMode(const machine::DisplayMode& mode, std::uint32_t display_id) {
  machine::DisplaySystem& system = *services_.display_system;
  // A display whose current mode can't be read counts as not switched. A display already in the
  // asked mode counts as switched, with no reconfiguration.
  const auto current = system.currentMode(display_id);
  if (!current) return false;
  if (current->io_mode_id == mode.io_mode_id) return true;
  // try_emplace keeps only the first mode recorded. After switches A→B→C, restore still returns to
  // A.
  state_.original_modes.try_emplace(display_id, *current);
  // begin_reconfiguration is closed either by the stream restart on success or by
  // set_reconfiguring(false) on refusal.
  hooks_.begin_reconfiguration();
  if (machine::MacDisplayModes::switchMode(system, mode, display_id)) {
    hooks_.restart_stream(600);
    return true;
  }
  hooks_.set_reconfiguring(false);
  hooks_.send_display_state();  // the viewer sees that nothing changed
  return false;
}

void DisplayArrangement::restoreOriginalModes() {
  // Each recorded display is tried once, and the record is emptied either way, so a refused
  // display is not tried again later.
  for (const auto& [display_id, mode] : state_.original_modes) {
    // A display that refuses is skipped.
    if (!machine::MacDisplayModes::switchMode(*services_.display_system, mode, display_id)) {
      platform::logError("session", "display {} did not take its original mode back", display_id);
    }
  }
  state_.original_modes.clear();
}

void DisplayArrangement::describe(core::HostDisplayState& display_state) {
  const auto original = state_.original_modes.find(display_state.display_id);
  // A display this class never switched reports its current mode as its original.
  display_state.original_mode_id = original != state_.original_modes.end() ? original->second.io_mode_id
                                                                           : display_state.current_mode_id;
  display_state.supports_dynamic = supports_dynamic_;
  display_state.dynamic = state_.dynamic_state;
  // The failed and cancelled flags are one-shot: std::exchange clears each one as it is reported,
  // so it appears in only one display state.
  if (std::exchange(state_.dynamic_failed, false)) display_state.dynamic_failed = true;
  display_state.supports_dynamic_hold = true;
  if (std::exchange(state_.dynamic_cancelled, false)) display_state.dynamic_cancelled = true;
}

// --- The viewer's virtual display -------------------------------------------------------------

void DisplayArrangement::startDynamicDisplay(core::DynamicDisplaySize size, core::DynamicScreens screens,
                                             std::optional<bool> is_tablet, double viewer_width,
                                             double viewer_height) {
  // When no size can be picked for the viewer, the request is ignored before any reconfiguration
  // starts.
  const auto picked = core::DynamicDisplayPicker::size(viewer_width, viewer_height, size, is_tablet);
  if (!picked) return;
  const core::DynamicDisplayState next{picked->width, picked->height, size, screens};
  // The same size, size class and screens, on a display that is still the selected one, is a
  // repeat and changes nothing.
  if (state_.dynamic_state == next && state_.virtual_display &&
      state_.virtual_display->displayId() == hooks_.selected_display()) {
    return;
  }
  hooks_.begin_reconfiguration();

  // Only a request that switches to only-this enters it: the screens are covered, except an
  // existing virtual display; local input is blocked and the pointer hidden. Later ones find
  // is_only_screen already set.
  const bool entered_only_this = screens == core::DynamicScreens::only_this && !state_.is_only_screen;
  if (entered_only_this) {
    state_.is_only_screen = true;
    std::set<std::uint32_t> uncovered;
    if (state_.virtual_display) uncovered.insert(state_.virtual_display->displayId());
    if (auto* cover = overlay()) cover->show(hooks_.viewer_name(), uncovered, true);
    startBlockingLocalInput();
    hidePointer();
  }
  // Placements are recorded once, before anything is moved, and kept until the display closes or
  // creation fails.
  if (!snapshot_task_) startWindowSnapshot();

  // previous lets a refused resize put back the old state and line. Advancing the generation makes
  // settle steps of earlier requests stop at their next check.
  const auto previous = state_.dynamic_state;
  state_.dynamic_state = next;
  hooks_.describe(dynamicText(next.width, next.height, screens));
  state_.generation.advance();

  // Even with no delay the step is scheduled, not run here.
  scheduleDynamicStep(entered_only_this ? kOnlyThisSettleSeconds : 0,
                      [this, generation = state_.generation.current(), next, entered_only_this, previous] {
                        continueDynamicDisplay(generation, next, entered_only_this, previous);
                      });
}

void DisplayArrangement::scheduleDynamicStep(double delay, std::function<void()> step) {
  // Finished tasks are pruned, so the list holds only pending steps and the new one.
  std::erase_if(dynamic_tasks_, [](const platform::ScheduledTask& task) { return !task.isPending(); });
  dynamic_tasks_.push_back(loop_.schedule(delay, alive_.whileAlive(std::move(step))));
}

void DisplayArrangement::continueDynamicDisplay(platform::Generation::Token generation,
                                                const core::DynamicDisplayState& next, bool entered_only_this,
                                                const std::optional<core::DynamicDisplayState>& previous) {
  // A newer request or a close since this was scheduled makes the step do nothing.
  if (!state_.generation.isCurrent(generation)) return;
  const int width = static_cast<int>(next.width), height = static_cast<int>(next.height);
  if (state_.virtual_display) {
    if (!state_.virtual_display->apply(width, height)) {
      // The display keeps the size it had: so do the state and the line that describe it.
      state_.dynamic_state = previous;
      hooks_.describe(previous ? std::optional(dynamicText(previous->width, previous->height, previous->screens))
                               : std::nullopt);
      hooks_.set_reconfiguring(false);
      hooks_.send_display_state();
      return;
    }
  } else {
    auto display = services_.virtual_displays
                       ? services_.virtual_displays->create(hooks_.virtual_display_name(), width, height)
                       : nullptr;
    if (!display) {
      platform::logError("session", "no virtual display of {}x{} points could be made", width, height);
      // Failure undoes only-this only when this very request entered it. The snapshot is dropped
      // without restoring, and dynamic_failed is set for the next describe().
      if (entered_only_this) leaveOnlyThisScreen();
      discardWindowSnapshot();
      state_.dynamic_state.reset();
      hooks_.describe(std::nullopt);
      hooks_.set_reconfiguring(false);
      hooks_.show_error(texts::kCouldNotCreateDisplay);
      state_.dynamic_failed = true;
      hooks_.send_display_state();
      return;
    }
    // Remembered so that closing can select it again. Physical displays also get their original
    // modes back once the virtual one exists.
    state_.display_before_dynamic = hooks_.selected_display();
    state_.virtual_display = std::move(display);
    restoreOriginalModes();
    hooks_.set_reconfiguring(true);
    if (overlay_) overlay_->uncover(state_.virtual_display->displayId());
  }

  auto settle = std::make_shared<SettleState>();
  settle->generation = generation;
  settle->width = width;
  settle->height = height;
  // Runs once, when settling ends. The line shows the size reached, which may be two points over
  // the request. Selecting, placing, and corralling or leaving only-this happen only while the
  // generation is still current.
  settle->done = [this, generation, screens = next.screens](std::optional<core::IntSize> reached) {
    if (!reached) return;
    hooks_.describe(dynamicText(reached->width, reached->height, screens));
    if (!state_.virtual_display || !state_.generation.isCurrent(generation)) return;
    hooks_.select_display(state_.virtual_display->displayId());
    state_.virtual_display->placeBesideMainDisplay();
    if (screens == core::DynamicScreens::only_this) {
      startCorralling(state_.virtual_display->displayId());
    } else if (state_.is_only_screen) {
      leaveOnlyThisScreen();
    }
    hooks_.restart_stream(300);
  };
  settleHiDPIMode(std::move(settle));
}

// Tries the requested size and three sizes two points larger until the display shows one at
// twice its points in pixels; when none does, goes on with the requested size as it is.
void DisplayArrangement::settleHiDPIMode(std::shared_ptr<SettleState> settle) {
  if (!state_.generation.isCurrent(settle->generation) || !state_.virtual_display) {
    settle->done(std::nullopt);
    return;
  }
  const auto candidates = settle->candidates();
  // Past the last candidate, the requested size is applied again as the last try. A later
  // candidate that the display refuses is skipped at once, with no rounds.
  if (settle->candidate >= candidates.size()) {
    settle->last_try = true;
    state_.virtual_display->apply(settle->width, settle->height);
  } else if (settle->candidate > 0) {
    const auto [width, height] = candidates[settle->candidate];
    if (!state_.virtual_display->apply(width, height)) {
      ++settle->candidate;
      settleHiDPIMode(std::move(settle));
      return;
    }
  }
  settle->round = 0;
  settleRound(std::move(settle));
}

void DisplayArrangement::settleRound(std::shared_ptr<SettleState> settle) {
  if (!state_.generation.isCurrent(settle->generation) || !state_.virtual_display) {
    settle->done(std::nullopt);
    return;
  }
  // Reads the size in force at call time, not the candidate's size.
  const auto inForce = [this] {
    return core::IntSize{state_.virtual_display->width(), state_.virtual_display->height()};
  };
  // Once HiDPI is reported, the size is read again after kHiDPIConfirmSeconds, and done() gets it
  // only if the generation and display are still there.
  if (state_.virtual_display->isInHiDPIMode()) {
    scheduleDynamicStep(kHiDPIConfirmSeconds, [this, settle, inForce] {
      settle->done(state_.generation.isCurrent(settle->generation) && state_.virtual_display ? std::optional(inForce())
                                                                                     : std::nullopt);
    });
    return;
  }
  // At most 4 candidates plus the last try, at 20 rounds of 0.1 s each, take up to about 10 s
  // before done() accepts a size without HiDPI.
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
  state_.virtual_display->selectHiDPIMode();
  scheduleDynamicStep(kHiDPIRoundSeconds, [this, settle] { settleRound(settle); });
}

std::optional<std::uint32_t> DisplayArrangement::closeDynamicDisplay() {
  if (!state_.virtual_display) return std::nullopt;
  // Stops any settle step still under way.
  state_.generation.advance();
  hooks_.begin_reconfiguration();

  const bool was_only_screen = state_.is_only_screen;
  cancelCorralling();
  state_.is_only_screen = false;

  const std::uint32_t display_id = state_.virtual_display->displayId();
  // Each close parks its display under a new key, so several releases can be pending and each
  // completes only its own.
  const int key = next_release_++;
  display_releases_[key] = DisplayRelease{std::move(state_.virtual_display), was_only_screen, {}};
  state_.dynamic_state.reset();
  hooks_.describe(std::nullopt);
  if (state_.display_before_dynamic) {
    hooks_.select_display(*state_.display_before_dynamic);
    state_.display_before_dynamic.reset();
  }

  // The display goes only once the windows are back on the other screens, and a moment later.
  if (!snapshot_task_ && !was_only_screen) {
    completeDisplayRelease(key);
    return display_id;
  }
  // The windows are restored in the background and the snapshot is discarded after. Back on the
  // loop, the release is timed kDisplayReleaseDelay later. The lookup covers an entry already
  // cleared by prepareForTermination.
  restoreWindowsInBackground(true, alive_.whileAlive([this, key] {
    auto found = display_releases_.find(key);
    if (found == display_releases_.end()) return;
    found->second.timer =
        loop_.schedule(kDisplayReleaseDelay, alive_.whileAlive([this, key] { completeDisplayRelease(key); }));
  }));
  return display_id;
}

void DisplayArrangement::completeDisplayRelease(int key) {
  // An empty node means this release already completed or was cleared.
  auto release = display_releases_.extract(key);
  if (release.empty()) return;
  // A viewer that made the display the only screen again meanwhile keeps the arrangement.
  if (release.mapped().was_only_screen && !state_.is_only_screen) {
    stopBlockingLocalInput();
    showPointer();
    if (overlay_) overlay_->hide(true);
  }
}  // the display object goes here, and with it the display

void DisplayArrangement::hold(Date until) {
  // Windows go back but the snapshot stays for the display's close. In only-this mode, input and
  // pointer return and the overlay shows the away notice until `until`; the virtual display stays.
  cancelCorralling();
  restoreWindowsInBackground(false);
  if (state_.is_only_screen) {
    stopBlockingLocalInput();
    showPointer();
    if (auto* cover = overlay()) cover->showAwayHold(until);
  }
}

void DisplayArrangement::resume() {
  // Undoes hold only in only-this mode. The pointer is left alone here; matchPointer hides it.
  if (!state_.is_only_screen) return;
  if (overlay_) overlay_->clearAwayHold();
  if (state_.virtual_display) startCorralling(state_.virtual_display->displayId());
  startBlockingLocalInput();
}

void DisplayArrangement::leaveOnlyThisScreen() {
  // Guarded by the flag, so a second call does nothing. The snapshot is kept for the display's
  // close.
  if (!state_.is_only_screen) return;
  state_.is_only_screen = false;
  cancelCorralling();
  restoreWindowsInBackground(false);
  stopBlockingLocalInput();
  showPointer();
  if (overlay_) overlay_->hide(true);
}

void DisplayArrangement::matchPointer() {
  if (state_.is_only_screen) {
    hidePointer();
  } else {
    showPointer();
  }
}

// --- Windows of other applications ------------------------------------------------------------

void DisplayArrangement::restoreSavedPlacements() {
  if (window_corral_) window_corral_->restoreSavedPlacements();
}

void DisplayArrangement::startWindowSnapshot() {
  if (!window_corral_) return;
  // Runs on the background queue. Corral passes and restores wait on this future before they touch
  // placements.
  snapshot_task_ = runInBackground([corral = window_corral_.get()] { corral->rememberAllPlacements(); });
}

void DisplayArrangement::startCorralling(std::uint32_t display_id) {
  cancelCorralling();
  corralTick(display_id);
}

// One round of keeping the other windows on the display: the display's bounds are read here,
// the windows are moved in the background, after the snapshot of where they were.
void DisplayArrangement::corralTick(std::uint32_t display_id) {
  // The next tick is scheduled first, so the timer keeps going when this round returns early.
  corral_timer_ = loop_.schedule(kCorralInterval, alive_.whileAlive([this, display_id] { corralTick(display_id); }));
  if (!window_corral_ || !services_.corral_windows) return;
  // If a pass is still running, this round is skipped rather than queued behind it.
  if (corral_pass_.valid() && corral_pass_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  const core::DesktopRect bounds = services_.capture_source->displayBounds(display_id);
  // A display not yet larger than 100 on both sides is skipped until a later tick.
  if (!(bounds.width > kCorralMinSide && bounds.height > kCorralMinSide)) return;
  const machine::CorralRect target{bounds.x, bounds.y + kCorralTopStrip, bounds.width,
                                   bounds.height - kCorralTopStrip};
  // Captured by value. The pass waits for the snapshot, so nothing moves before its place is
  // recorded, and it moves nothing while isTrusted() is false.
  corral_pass_ = runInBackground([corral = window_corral_.get(), windows = services_.corral_windows,
                                  snapshot = snapshot_task_, target] {
    if (snapshot) snapshot->wait();
    if (!windows->isTrusted()) return;
    double offset = 0;
    corral->corral(target, offset);
  });
}

void DisplayArrangement::cancelCorralling() {
  corral_timer_.cancel();
  // A pass under way finishes first, so that nothing is moved after this returns.
  if (corral_pass_.valid()) corral_pass_.wait();
  corral_pass_ = {};
}

void DisplayArrangement::restoreWindowsInBackground(bool then_discard, std::function<void()> done) {
  // Discarding takes the snapshot out of snapshot_task_, so the next dynamic display records a new
  // one. Otherwise it stays for later restores.
  std::optional<std::shared_future<void>> snapshot = then_discard ? std::exchange(snapshot_task_, std::nullopt)
                                                                  : snapshot_task_;
  if (!window_corral_) {
    // With no corral, done is still called, posted to the loop rather than run inline.
    if (done) loop_.post(std::move(done));
    return;
  }
  runInBackground([this, corral = window_corral_.get(), snapshot, then_discard, done = std::move(done)] {
    if (snapshot) snapshot->wait();
    corral->restorePlacements();
    if (then_discard) corral->discardPlacements();
    // done runs on the loop, not on the background queue.
    if (done) loop_.post(done);
  });
}

void DisplayArrangement::discardWindowSnapshot() {
  auto snapshot = std::exchange(snapshot_task_, std::nullopt);
  if (!window_corral_) return;
  runInBackground([corral = window_corral_.get(), snapshot] {
    if (snapshot) snapshot->wait();
    corral->discardPlacements();
  });
}

std::shared_future<void> DisplayArrangement::runInBackground(std::function<void()> work) {
  // packaged_task can't be copied, so it is shared through a shared_ptr. The shared future lets
  // several later jobs wait on the same work.
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
  auto finished = task->get_future().share();
  background_.post([task] { (*task)(); });
  return finished;
}

void DisplayArrangement::waitForBackgroundWork() {
  // The queue runs its work in order: once this runs, everything posted before it has.
  (void)background_.sync([] {});
}

// --- Local pointer, input and screens ---------------------------------------------------------

void DisplayArrangement::hidePointer() {
  if (pointer_visibility_.is_hidden) return;
  // The system's permission to change the pointer while in the background has no counterpart
  // here: hiding works from any client.
  pointer_visibility_.did_allow_background = true;
  // True only with a hider whose hide() succeeded, so showPointer calls show() only after a real
  // hide.
  pointer_visibility_.is_hidden = services_.pointer_hider && services_.pointer_hider->hide();
}

void DisplayArrangement::showPointer() {
  if (!pointer_visibility_.is_hidden) return;
  if (services_.pointer_hider) services_.pointer_hider->show();
  pointer_visibility_.is_hidden = false;
}

machine::ScreenOverlay* DisplayArrangement::overlay() {
  // Made on first need. Code that only takes the overlay away uses overlay_ directly, so no
  // overlay is made just to be hidden.
  if (!overlay_ && services_.make_overlay) {
    overlay_ = services_.make_overlay();
    if (overlay_) overlay_->on_end_dynamic = alive_.whileAlive([this] { hooks_.end_requested(); });
  }
  return overlay_.get();
}

void DisplayArrangement::startBlockingLocalInput() {
  if (!services_.local_input_devices) return;
  // Made once and reused. Holding escape ends the session, and the hold's start time goes to the
  // overlay.
  if (!local_input_blocker_) {
    local_input_blocker_ = std::make_unique<machine::LocalInputBlocker>(loop_, *services_.local_input_devices);
    local_input_blocker_->on_escape_hold_changed = alive_.whileAlive([this](std::optional<Date> down_at) {
      if (auto* cover = overlay()) cover->status().escape_down_at = down_at;
    });
    local_input_blocker_->on_escape_held = alive_.whileAlive([this] { hooks_.end_requested(); });
  }
  // A failed start is only logged; the overlay shows what isBlocking() reports.
  if (!local_input_blocker_->start()) platform::logError("session", "local input could not be blocked");
  if (auto* cover = overlay()) cover->status().input_blocked = local_input_blocker_->isBlocking();
}

void DisplayArrangement::stopBlockingLocalInput() {
  if (local_input_blocker_) local_input_blocker_->stop();
  if (overlay_) overlay_->status().input_blocked = false;
}

// --- Quitting ---------------------------------------------------------------------------------

void DisplayArrangement::prepareForTermination() {
  // Runs on the caller's thread: the corral pass ends, then the snapshot is awaited and placements
  // are restored and discarded here.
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
  // Virtual displays go with the process: take them away now, with what covered the screens.
  const bool covered =
      state_.is_only_screen || std::any_of(display_releases_.begin(), display_releases_.end(),
                                           [](const auto& entry) { return entry.second.was_only_screen; });
  // The overlay goes if only-this covered the screens, either now or through a display still
  // awaiting release. Clearing the map destroys those displays.
  if (covered && overlay_) overlay_->hide(false);
  display_releases_.clear();
}

}  // namespace kv::session
