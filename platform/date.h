#pragma once

#include <cmath>
#include <compare>

namespace kv {

// A wall-clock instant, kept as seconds since 2001-01-01 00:00:00 UTC: the reference date of
// every date in our JSON forms. Invitation URLs and a few stored records use Unix seconds
// instead; convert at those edges only.
struct Date {
  static constexpr double kUnixOffset = 978307200.0;  // 2001-01-01 in Unix seconds

  double since_reference = 0;

  static constexpr Date fromUnix(double unix_seconds) { return Date{unix_seconds - kUnixOffset}; }
  constexpr double unixSeconds() const { return since_reference + kUnixOffset; }
  constexpr Date adding(double seconds) const { return Date{since_reference + seconds}; }
  bool isFinite() const { return std::isfinite(since_reference); }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace kv
