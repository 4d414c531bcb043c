/*
 * Keeps the auto-approval deadline in the defaults store. turnOn writes now plus kDuration, until
 * reads it back and deletes it once reached, and turnOff deletes it. A Clock supplies "now" to the
 * argument-less calls.
 */
#include "transport/signalling/auto_approval.h"

#include <chrono>
#include <variant>

namespace kv::signalling {

AutoApproval::Clock AutoApproval::systemClock() {
  return [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Fractional seconds keep sub-second precision when the time is handed to Date::fromUnix.
    return Date::fromUnix(std::chrono::duration<double>(since_epoch).count());
  };
}

AutoApproval::Clock AutoApproval::clockOf(const platform::RunLoop& loop) {
  // The loop is captured by reference, so each call reads the loop's current time.
  return [&loop] { return loop.now(); };
}

AutoApproval::AutoApproval(platform::Defaults& defaults, Clock clock)
    : defaults_(defaults), clock_(clock ? std::move(clock) : systemClock()) {}

std::optional<Date> AutoApproval::until(Date now) {
  const auto stored = defaults_.value(kKey);
  if (!stored) return std::nullopt;
  const Date* deadline = std::get_if<Date>(&*stored);
  if (!deadline) return std::nullopt;
  // Strictly later: a deadline equal to now counts as expired and is removed below.
  if (*deadline > now) return *deadline;
  defaults_.remove(kKey);
  return std::nullopt;
}

Date AutoApproval::turnOn(Date now) {
  const Date deadline = now.adding(kDuration);
  defaults_.set(kKey, deadline);
  return deadline;
}

void AutoApproval::turnOff() { defaults_.remove(kKey); }

}  // namespace kv::signalling
