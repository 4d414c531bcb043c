// SessionStream: capture start with its retries, restarts, and what a viewer that controls
// displays is told.

#include "app/session/session_stream.h"

#include <utility>
#include <variant>

#include "app/machine/cursor_watcher.h"
#include "app/machine/desktop_snapshot.h"
#include "app/machine/mac_display_modes.h"
#include "app/session/display_arrangement.h"
#include "platform/off_loop.h"

namespace kv::session {

SessionStream::SessionStream(Services services, Hooks hooks)
    : services_(std::move(services)), hooks_(std::move(hooks)), loop_(*services_.run_loop) {}

SessionStream::~SessionStream() { alive_.end(); }

void SessionStream::start(const platform::Uuid& epoch, std::function<void()> done) {
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  if (hooks_.epoch() != epoch) {
    finish();
    return;
  }
  ++state_.geometry_revision;
  const int retries = services_.arrangement->hasVirtualDisplay() ? kCaptureRetriesWithVirtualDisplay : 0;
  startCapture(retries, [this, epoch, finish](machine::DisplayCapture::StartResult result) {
    if (hooks_.epoch() != epoch) {
      finish();
      return;
    }
    if (const auto* failure = std::get_if<machine::DisplayCapture::StartFailure>(&result)) {
      // A start overtaken by a later one (a restart) leaves the outcome to that later start.
      if (failure->kind != machine::DisplayCapture::StartFailure::Kind::cancelled) hooks_.failed();
      finish();
      return;
    }
    const auto& captured = std::get<core::DisplayGeometry>(result);
    state_.geometry = captured;
    services_.cursor_watcher->bounds = captured.logical_bounds;
    hooks_.started(captured);
    sendDisplayState();
    sendWallpaperOnce();
    finish();
  });
}

void SessionStream::startCapture(int retries_left, std::function<void(machine::DisplayCapture::StartResult)> done) {
  services_.arrangement->matchPointer();
  const Settings settings = hooks_.settings();
  const bool viewer_draws_cursor = hooks_.viewer_draws_cursor();
  state_.captured_with_cursor = !viewer_draws_cursor;
  if (viewer_draws_cursor) {
    services_.cursor_watcher->bounds = services_.capture_source->displayBounds(settings.display_id);
    services_.cursor_watcher->start();
  } else {
    services_.cursor_watcher->stop();
  }
  services_.capture->start(
      settings.display_id, settings.profile, settings.scale, state_.geometry_revision, {}, !viewer_draws_cursor,
      alive_.whileAlive([this, retries_left, done](machine::DisplayCapture::StartResult result) {
        const auto* failure = std::get_if<machine::DisplayCapture::StartFailure>(&result);
        if (failure && failure->isCaptureError() && retries_left > 0) {
          // A new virtual display needs a moment before it can be captured.
          state_.capture_retry_task = loop_.schedule(
              kCaptureRetryDelay, alive_.whileAlive([this, retries_left, done] { startCapture(retries_left - 1, done); }));
          return;
        }
        done(std::move(result));
      }));
}

void SessionStream::restart(int delay_ms) {
  const auto epoch = hooks_.epoch();
  if (!epoch) return;
  hooks_.begin_reconfiguration();
  // Only the session that asked is restarted; a stop in between has already cleared the flag.
  auto restart = alive_.whileAlive([this, epoch = *epoch] {
    if (hooks_.epoch() != epoch) return;
    start(epoch, alive_.whileAlive([this] { state_.is_reconfiguring = false; }));
  });
  if (delay_ms < 1) {
    loop_.post(std::move(restart));
    return;
  }
  std::erase_if(state_.restart_tasks, [](const platform::ScheduledTask& task) { return !task.isPending(); });
  state_.restart_tasks.push_back(loop_.schedule(delay_ms / 1000.0, std::move(restart)));
}

void SessionStream::viewerTookDisplayControl() {
  sendDisplayState();
  sendWallpaperOnce();
  // Streaming, with the pointer drawn in: capture again without it.
  if (hooks_.viewer_draws_cursor() && state_.geometry && state_.captured_with_cursor && !state_.is_reconfiguring) {
    restart(0);
  }
}

void SessionStream::sendDisplayState() {
  if (!hooks_.viewer_controls_displays() || !state_.geometry) return;
  const std::uint32_t display_id = state_.geometry->display_id;
  platform::runOffLoop(
      services_.display_work, loop_,
      [system = services_.display_system, display_id] {
        core::HostDisplayState display_state;
        display_state.displays = machine::MacDisplayModes::displays(*system);
        display_state.display_id = display_id;
        for (const auto& mode : machine::MacDisplayModes::modes(*system, display_id)) {
          display_state.modes.push_back(machine::displayModeOption(mode));
        }
        const auto current = system->currentMode(display_id);
        display_state.current_mode_id = current ? current->io_mode_id : 0;
        return display_state;
      },
      alive_.whileAlive([this, epoch = hooks_.epoch()](core::HostDisplayState display_state) {
        // A session or display that changed meanwhile sends its own.
        if (hooks_.epoch() != epoch || !state_.geometry || state_.geometry->display_id != display_state.display_id ||
            !hooks_.viewer_controls_displays()) {
          return;
        }
        display_state.stream_scale = hooks_.settings().scale;
        services_.arrangement->describe(display_state);
        hooks_.send_display_state(display_state);
      }));
}

void SessionStream::sendWallpaperOnce() {
  const auto epoch = hooks_.epoch();
  if (!services_.snapshotter || !hooks_.viewer_controls_displays() || !state_.geometry || !epoch) return;
  const std::uint32_t display_id = state_.geometry->display_id;
  // Marked at once: a snapshot that fails is not tried again for this display.
  if (!state_.sent_wallpapers.insert(display_id).second) return;
  services_.snapshotter->desktopSnapshotJPEG(
      display_id, kWallpaperMaxWidth, alive_.whileAlive([this, epoch = *epoch](std::optional<Bytes> jpeg) {
        if (jpeg && hooks_.epoch() == epoch) hooks_.send_wallpaper(*jpeg);
      }));
}

void SessionStream::endSession() {
  state_.is_reconfiguring = false;
  state_.sent_wallpapers.clear();
  state_.capture_retry_task.cancel();
  state_.restart_tasks.clear();
}

SessionStream::Layout SessionStream::checkLayout() {
  const auto& geometry = state_.geometry;
  if (!geometry || state_.is_reconfiguring) return Layout::unchanged;
  const core::DesktopRect bounds = services_.capture_source->displayBounds(geometry->display_id);
  if (bounds == geometry->logical_bounds) return Layout::unchanged;
  if (!services_.arrangement->hasVirtualDisplay() || bounds.width <= 0) return Layout::lost;
  restart(0);
  return Layout::restarted;
}

}  // namespace kv::session
