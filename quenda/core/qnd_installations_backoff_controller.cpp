/*
 * Turns each kind of service outcome into a time during which further requests are blocked, and
 * keeps the last outcome under a mutex. registerEvent counts outcomes of the same kind in a row
 * and turns the count and a random fraction into an interval. It stores that interval with the
 * current date, and isNextRequestAllowed compares the time elapsed since that date with the
 * interval. The clock and the random source can be injected; otherwise they are the system clock
 * and the platform's secure random bytes.
 */
#include "quenda/core/qnd_installations_backoff_controller.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/random.h"

namespace kv::quenda {
namespace {

// Reduces four random bytes to a fraction from 0 to 0.999 in steps of 0.001. For example, a value
// of 123456 keeps 456 and gives 0.456; when no bytes come back the value stays 0, and so does the
// fraction.
double systemRandomFraction() {
  const auto bytes = platform::secureRandomBytes(4);
  std::uint32_t value = 0;
  if (bytes) std::memcpy(&value, bytes->data(), sizeof value);
  return static_cast<double>(value % 1000) * 0.001;
}

}  // namespace

Date QNDRealCurrentDate() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnix(std::chrono::duration<double>(since_epoch).count());
}

double QNDInstallationsBackoffInterval(QNDInstallationsBackoffEventType type, long count, double random_fraction) {
  switch (type) {
    case QNDInstallationsBackoffEventType::success:
      return 0;
    // The interval doubles with each repeat. Count 3 with fraction 0.25 gives 8 + 0.25 = 8.25 s,
    // while count 11 gives 2048 s plus the fraction and is cut to 1800 s.
    case QNDInstallationsBackoffEventType::recoverableFailure:
      // pow stays finite far beyond the 1800 s cap; the count is bounded for the same reason.
      return std::min(std::pow(2.0, static_cast<double>(std::clamp(count, 1L, 64L))) + random_fraction, 1800.0);
    case QNDInstallationsBackoffEventType::unrecoverableFailure:
      return 86400;
  }
  // Reached only for a value outside the three enumerators, which then blocks nothing.
  return 0;
}

QNDInstallationsBackoffController::QNDInstallationsBackoffController(DateProvider current_date_provider,
                                                                     RandomFraction random_fraction)
    : now_(current_date_provider ? std::move(current_date_provider) : DateProvider(QNDRealCurrentDate)),
      random_fraction_(random_fraction ? std::move(random_fraction) : RandomFraction(systemRandomFraction)) {}

bool QNDInstallationsBackoffController::isNextRequestAllowed() {
  std::lock_guard lock(mutex_);
  // With no event recorded yet there is nothing to wait for.
  if (!last_event_) return true;
  const double elapsed = now_().since_reference - last_event_->lastEventDate.since_reference;
  return elapsed >= last_event_->backoffTimeInterval;
}

void QNDInstallationsBackoffController::registerEvent(QNDInstallationsBackoffEventType type) {
  std::lock_guard lock(mutex_);
  QNDInstallationsBackoffEventData event;
  event.eventType = type;
  event.lastEventDate = now_();
  // A repeat of the last type counts up and stops at LONG_MAX instead of overflowing; a different
  // type, or the first event, starts at 1. For example, recoverable, recoverable, success gives
  // counts 1, 2, 1.
  event.eventCount = last_event_ && last_event_->eventType == type && last_event_->eventCount < LONG_MAX
                         ? last_event_->eventCount + 1
                         : (last_event_ && last_event_->eventType == type ? LONG_MAX : 1);
  // A fraction is drawn for every event, but it only changes the recoverable interval.
  event.backoffTimeInterval = QNDInstallationsBackoffInterval(type, event.eventCount, random_fraction_());
  last_event_ = event;
}

std::optional<QNDInstallationsBackoffEventData> QNDInstallationsBackoffController::lastEventData() {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers never see an event half written.
  return last_event_;
}

}  // namespace kv::quenda
