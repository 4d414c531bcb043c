/*
 * Stores timestamps as signed whole seconds plus non-negative nanoseconds, so times before 1970
 * borrow from the seconds: -0.5 s is stored as seconds -1 and nanoseconds 500000000. Dates convert
 * through doubles, then through the range-checking constructor.
 */
#include "quenda/core/qnd_timestamp.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "quenda/core/civil_date.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

QNDTimestamp::QNDTimestamp(std::int64_t seconds, std::int32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {
  if (nanoseconds < 0 || nanoseconds > 999999999) {
    throw QNDException("Invalid timestamp", fmt::format("Timestamp nanoseconds out of range: {}", nanoseconds));
  }
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    throw QNDException("Invalid timestamp", fmt::format("Timestamp seconds out of range: {}", seconds));
  }
}

QNDTimestamp QNDTimestamp::timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return timestampWithDate(Date::fromUnix(std::chrono::duration<double>(since_epoch).count()));
}

QNDTimestamp QNDTimestamp::timestampWithDate(Date date) {
  // The bounds are one second wider than the constructor's, so kMaxSeconds + 0.5 still becomes a
  // valid timestamp, while anything that floors outside the range is rejected by the constructor.
  const double unix_seconds = date.unixSeconds();
  // Checked before converting: a double outside the integer range has no integer value.
  if (!std::isfinite(unix_seconds) || unix_seconds < static_cast<double>(kMinSeconds) - 1 ||
      unix_seconds > static_cast<double>(kMaxSeconds) + 1) {
    // Whole seconds, as the integer check of the constructor reports them.
    throw QNDException("Invalid timestamp", fmt::format("Timestamp seconds out of range: {:.0f}", std::floor(unix_seconds)));
  }
  double whole = 0;
  double fraction = std::modf(unix_seconds, &whole);
  auto seconds = static_cast<std::int64_t>(whole);
  // modf keeps the sign on both parts: -1.25 gives whole -1 and fraction -0.25, which becomes
  // seconds -2 and 750000000 nanoseconds.
  if (fraction < 0) {
    seconds -= 1;
    fraction += 1;
  }
  auto nanoseconds = static_cast<std::int32_t>(fraction * 1e9);
  // After the borrow, a tiny negative fraction such as -1e-20 becomes exactly 1.0, giving
  // 1000000000; the clamp keeps it within range.
  if (nanoseconds > 999999999) nanoseconds = 999999999;
  return QNDTimestamp(seconds, nanoseconds);
}

Date QNDTimestamp::dateValue() const {
  return Date::fromUnix(static_cast<double>(seconds_) + static_cast<double>(nanoseconds_) / 1e9);
}

std::string QNDTimestamp::description() const {
  return fmt::format("<QNDTimestamp: seconds={} nanoseconds={}>", seconds_, nanoseconds_);
}

std::string QNDTimestamp::ISO8601String() const {
  // Floor division puts negatives on the previous day: seconds -1 gives days -1 and rest 86399,
  // which is 1969-12-31T23:59:59.
  const std::int64_t days = seconds_ >= 0 ? seconds_ / 86400 : -((-seconds_ + 86399) / 86400);
  const std::int64_t rest = seconds_ - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  const std::string whole = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rest / 3600,
                                        (rest / 60) % 60, rest % 60);
  if (whole.size() != 19) throw QNDException("Invalid ISO string", "Invalid ISO string: " + whole);
  return fmt::format("{}.{:09}Z", whole, nanoseconds_);
}

std::size_t QNDTimestamp::hash() const {
  return static_cast<std::size_t>((seconds_ >> 32) ^ seconds_ ^ static_cast<std::int64_t>(nanoseconds_));
}

}  // namespace kv::quenda
