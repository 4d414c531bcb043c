#pragma once

// The host's input lease: decides, event by event, whether remote input may reach this machine.
// The viewer keeps the lease alive with `lease` events; when none arrives within the lease
// duration the lease lapses, the owner learns exactly once that held keys and buttons must be
// released, and nothing more is admitted. Besides the lease it enforces the session epoch,
// strictly rising sequence numbers, the current geometry revision and the event validity rules.
//
// Times are monotonic seconds chosen by the caller (the host uses system uptime); the lease never
// reads a clock. A non-finite time, or one earlier than a time already seen, is ignored without
// touching the state, so a clock glitch cannot move the deadline. A plain value: the owner
// serialises access.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/input_event.h"
#include "platform/encoding.h"

namespace kv::core {

class InputAuthority {
 public:
  // Active only when `now`, `lease_duration` (> 0) and their sum are all finite; otherwise the
  // lease starts lapsed: it admits nothing and never reports a release.
  InputAuthority(platform::Uuid session_epoch, std::uint64_t geometry_revision, double now,
                 double lease_duration);

  // True when the event may be injected. A `lease` event that is admitted moves the deadline to
  // now + lease_duration; no other kind extends it. The event that finds the deadline reached
  // lapses the lease and is refused, even when it is itself a `lease` event.
  bool accept(const InputEvent& event, double now);

  // The periodic tick. True exactly once after the lease lapsed (whether this tick or an earlier
  // `accept` noticed it): the owner must release held input.
  bool expire(double now);

  // Events from now on must carry this revision (except the kinds that only let go of input).
  void updateGeometry(std::uint64_t revision) { geometry_revision_ = revision; }

  // The validity rules every event must pass, with this lease's geometry revision: the geometry
  // (not checked for releaseAll, buttonUp, keyUp, lease), button 0..2, click count 1..3, finite
  // deltas within ±10000, text of at most 8192 UTF-8 bytes, known scroll and momentum phases,
  // a position within 0..1, and the fields each kind needs. Epoch and sequence are not looked at.
  bool isValid(const InputEvent& event) const;

  bool is_active() const { return is_active_; }
  std::optional<std::uint64_t> last_sequence() const { return last_sequence_; }
  std::uint64_t geometry_revision() const { return geometry_revision_; }
  const platform::Uuid& session_epoch() const { return session_epoch_; }

  static constexpr double max_scroll_delta = 10000;
  static constexpr std::size_t max_text_bytes = 8192;

 private:
  bool is_active_ = false;
  std::optional<std::uint64_t> last_sequence_;
  std::uint64_t geometry_revision_ = 0;
  platform::Uuid session_epoch_;
  double lease_duration_ = 0;
  double lease_deadline_ = 0;
  double last_observed_time_ = 0;
  bool release_pending_ = false;
};

}  // namespace kv::core
