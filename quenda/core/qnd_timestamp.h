#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "platform/date.h"

namespace kv::quenda {

// A point in time as whole seconds since 1970-01-01T00:00:00Z and nanoseconds, limited to the
// years 1 to 9999. Immutable.
class QNDTimestamp {
 public:
  static constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // Throws QNDException "Invalid timestamp" when out of range (nanoseconds checked first).
  QNDTimestamp(std::int64_t seconds, std::int32_t nanoseconds);
  static QNDTimestamp timestamp();
  // Whole and fractional seconds since 1970; a negative fraction borrows a second. Throws for a
  // non-finite or out-of-range date.
  static QNDTimestamp timestampWithDate(Date date);

  std::int64_t seconds() const { return seconds_; }
  std::int32_t nanoseconds() const { return nanoseconds_; }
  Date dateValue() const;
  std::string description() const;
  // "yyyy-MM-ddTHH:mm:ss.nnnnnnnnnZ" in UTC.
  std::string ISO8601String() const;
  std::size_t hash() const;

  friend bool operator==(const QNDTimestamp&, const QNDTimestamp&) = default;
  friend std::strong_ordering operator<=>(const QNDTimestamp&, const QNDTimestamp&) = default;

 private:
  std::int64_t seconds_;
  std::int32_t nanoseconds_;
};

}  // namespace kv::quenda
