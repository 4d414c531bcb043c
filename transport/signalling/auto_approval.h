#pragma once

// The time-limited "approve every new viewer" switch, kept in the user defaults as the date
// until which it is on. It ends by itself: the first read at or after the deadline removes it.

#include <functional>
#include <optional>
#include <string>

#include "platform/date.h"
#include "platform/defaults.h"
#include "platform/run_loop.h"

namespace kv::signalling {

class AutoApproval {
 public:
  static constexpr const char* kKey = "auto_approve_until";
  // How long one switch-on lasts: 7 days.
  static constexpr double kDuration = 604'800.0;

  // The wall clock the argument-less calls read.
  using Clock = std::function<Date()>;
  static Clock systemClock();
  // The wall clock of a run loop (the manual loop's in tests). The loop must outlive the clock.
  static Clock clockOf(const platform::RunLoop& loop);

  explicit AutoApproval(platform::Defaults& defaults, Clock clock = systemClock());

  // The stored deadline when it is later than `now`. Nothing otherwise; a deadline at or
  // before `now` is removed, while a value that is not a date is left alone (and reads as off).
  std::optional<Date> until(Date now);
  // True while an unexpired deadline exists (removing an expired one, as until() does).
  bool isOn(Date now) { return until(now).has_value(); }
  // Stores and returns now + kDuration, replacing any earlier deadline (also a later one).
  Date turnOn(Date now);
  void turnOff();

  // The same, at the clock's now.
  std::optional<Date> until() { return until(clock_()); }
  bool isOn() { return isOn(clock_()); }
  Date turnOn() { return turnOn(clock_()); }

 private:
  platform::Defaults& defaults_;
  Clock clock_;
};

}  // namespace kv::signalling
