/*
 * Runs the blocking state on top of LocalInputDevices. start() grabs the devices with an Escape
 * handler and stop() releases them. Escape presses and releases drive a one-shot timer that
 * reports a completed two-second hold.
 */
#include "app/machine/local_input_blocker.h"

namespace kv::machine {

LocalInputBlocker::LocalInputBlocker(platform::RunLoop& loop, LocalInputDevices& devices)
    : loop_(loop), devices_(devices) {}

LocalInputBlocker::~LocalInputBlocker() {
  alive_.end();
  escape_timer_.cancel();
  if (blocking_) devices_.release();
}

bool LocalInputBlocker::start() {
  if (blocking_) return true;
  // Each start gets a new generation that the handler checks, so Escape events queued for an
  // earlier grab are ignored. whileAlive drops events that arrive after this blocker is gone.
  const auto grab = grabs_.advance();
  const bool grabbed = devices_.grab(alive_.whileAlive([this, grab](bool is_down, bool is_repeat) {
    if (grabs_.isCurrent(grab)) handleEscape(is_down, is_repeat);
  }));
  if (!grabbed) {
    // Advancing again after a failed grab leaves the handler just handed out stale.
    grabs_.advance();
    return false;
  }
  blocking_ = true;
  return true;
}

void LocalInputBlocker::stop() {
  // A pending hold is ended, and nullopt reported, even when not blocking.
  if (escape_timer_.isPending()) endHold();
  if (!blocking_) return;
  grabs_.advance();
  devices_.release();
  blocking_ = false;
}

void LocalInputBlocker::handleEscape(bool is_down, bool is_repeat) {
  if (is_down) {
    // Auto-repeat neither restarts nor extends a hold.
    if (!is_repeat) beginEscapeHold();
    return;
  }
  if (escape_timer_.isPending()) endHold();
}

void LocalInputBlocker::beginEscapeHold() {
  escape_timer_.cancel();
  if (on_escape_hold_changed) on_escape_hold_changed(loop_.now());
  escape_timer_ = loop_.schedule(kEscapeHoldSeconds, [this] { escapeHoldFired(); });
}

void LocalInputBlocker::escapeHoldFired() {
  // The spent task is replaced before the callbacks run, so a later isPending() is false and
  // stop() does not report this hold's end a second time.
  escape_timer_ = platform::ScheduledTask();
  if (on_escape_hold_changed) on_escape_hold_changed(std::nullopt);
  if (on_escape_held) on_escape_held();
}

void LocalInputBlocker::endHold() {
  escape_timer_.cancel();
  if (on_escape_hold_changed) on_escape_hold_changed(std::nullopt);
}

}  // namespace kv::machine
