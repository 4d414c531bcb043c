/*
 * Implements the lease's decisions. The constructor sets the first deadline. accept admits or
 * refuses one event, and only admitted `lease` events extend the deadline. expire is the tick that
 * reports a lapse. Both accept and expire share last_observed_time_ to reject times that go
 * backwards, and either may set release_pending_ when the deadline passes. Only expire reads and
 * clears that flag, so the release is reported exactly once.
 */
#include "core/input_lease.h"

#include <cmath>

namespace kv::core {
namespace {

// NaN fails both comparisons.
bool isUnitInterval(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

bool isAllowedDelta(double v) {
  return std::isfinite(v) && std::fabs(v) <= InputAuthority::max_scroll_delta;
}

// Only these six values pass; 3, although it is 1 | 2, is refused.
bool isScrollPhase(std::int64_t v) { return v == 0 || v == 1 || v == 2 || v == 4 || v == 8 || v == 128; }

}  // namespace

InputAuthority::InputAuthority(platform::Uuid session_epoch, std::uint64_t geometry_revision, double now,
                               double lease_duration)
    : geometry_revision_(geometry_revision),
      session_epoch_(session_epoch),
      lease_duration_(lease_duration),
      lease_deadline_(now + lease_duration),
      last_observed_time_(now) {
  // Huge finite inputs can overflow the sum: now = 1e308 with a duration of 1e308 gives an
  // infinite deadline, so the lease starts lapsed.
  is_active_ = std::isfinite(now) && std::isfinite(lease_duration) && lease_duration > 0 &&
               std::isfinite(lease_deadline_);
}

bool InputAuthority::accept(const InputEvent& event, double now) {
  if (!std::isfinite(now)) return false;
  // The time check comes before the active check, so even a lapsed lease keeps the latest time.
  if (now < last_observed_time_) return false;
  last_observed_time_ = now;
  if (!is_active_) return false;
  // Reaching the deadline exactly counts as lapsed. With a start at 10 and a duration of 5, an
  // event at 14.9 is admitted and one at 15 is refused.
  if (now >= lease_deadline_) {
    is_active_ = false;
    release_pending_ = true;
    return false;
  }
  if (event.session_epoch != session_epoch_) return false;
  // The first event may carry any number, 0 included. After 7 has been admitted, 7 is refused and
  // 8 or 20 is admitted, so gaps are allowed.
  if (last_sequence_ && event.sequence <= *last_sequence_) return false;
  if (!isValid(event)) return false;
  // The number is recorded only after every check passes, so a refused event does not use up its
  // sequence number.
  last_sequence_ = event.sequence;
  if (event.kind == InputKind::lease) lease_deadline_ = now + lease_duration_;
  return true;
}

bool InputAuthority::expire(double now) {
  if (!std::isfinite(now)) return false;
  if (now < last_observed_time_) return false;
  last_observed_time_ = now;
  // A lease that started lapsed never sets the flag, so expire on it always returns false.
  if (is_active_ && now >= lease_deadline_) {
    is_active_ = false;
    release_pending_ = true;
  }
  // Read and clear, so a second tick after the lapse returns false.
  const bool due = release_pending_;
  release_pending_ = false;
  return due;
}

bool InputAuthority::isValid(const InputEvent& event) const {
  switch (event.kind) {
    case InputKind::releaseAll:
    case InputKind::buttonUp:
    case InputKind::keyUp:
    case InputKind::lease:
      // Letting go of input, or keeping the lease, must work even across a layout change.
      break;
    default:
      // Positional and pressing kinds must match the current revision; the kinds listed above skip
      // this check.
      if (event.geometry_revision != geometry_revision_) return false;
  }
  if (event.button < 0 || event.button > 2) return false;
  if (event.click_count < 1 || event.click_count > 3) return false;
  if (!isAllowedDelta(event.delta_x) || !isAllowedDelta(event.delta_y)) return false;
  if (event.text && event.text->size() > max_text_bytes) return false;
  if (event.scroll_phase && !isScrollPhase(*event.scroll_phase)) return false;
  if (event.momentum_phase && (*event.momentum_phase < 0 || *event.momentum_phase > 3)) return false;
  // The position is bounds-checked whenever it is present, even for kinds that do not use it.
  if (event.position && !(isUnitInterval(event.position->x) && isUnitInterval(event.position->y))) return false;

  switch (event.kind) {
    case InputKind::click:
    case InputKind::pointer:
    case InputKind::buttonDown:
      return event.position.has_value();
    case InputKind::text:
      return event.text.has_value();
    case InputKind::keyDown:
    case InputKind::keyUp:
      return event.key_code.has_value();
    case InputKind::buttonUp:
    case InputKind::scroll:
    case InputKind::releaseAll:
    case InputKind::lease:
      return true;
  }
  // This is reached only for a value outside the enumeration.
  return false;
}

}  // namespace kv::core
