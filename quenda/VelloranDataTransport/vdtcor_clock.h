#pragma once

#include <cstdint>
#include <functional>

namespace kv::quenda {

// A snapshot of the clocks that stamps an event: wall time, the zone's offset, the kernel's
// boot time and the time since boot.
struct VDTCORClock {
  std::int64_t timeMillis = 0;                  // wall clock, milliseconds since 1970 (UTC)
  std::int64_t timezoneOffsetSeconds = 0;       // the local zone's seconds east of GMT
  std::int64_t kernelBootTimeNanoseconds = 0;   // when the kernel booted (wall clock), or 0
  std::int64_t uptimeNanoseconds = 0;           // wall clock now minus the boot time

  // The clocks read now.
  static VDTCORClock snapshot();
  // A snapshot now whose wall time lies `millis_in_the_future` ahead (saturating).
  static VDTCORClock clockSnapshotInTheFuture(std::uint64_t millis_in_the_future);

  std::int64_t uptimeMilliseconds() const { return uptimeNanoseconds / 1000000; }
  std::int64_t kernelBootTime() const { return kernelBootTimeNanoseconds; }
  std::int64_t uptime() const { return uptimeNanoseconds; }

  // Within one boot: later local time (wall time plus zone offset); across boots: the later boot.
  bool isAfter(const VDTCORClock& other) const;

  std::size_t hash() const;
  friend bool operator==(const VDTCORClock&, const VDTCORClock&) = default;
};

// Reads the clocks; replaceable so that tests can pin time.
using VDTCORClockSource = std::function<VDTCORClock()>;

namespace detail {
// The kernel's boot time in whole seconds since 1970, or 0 when it cannot be read.
std::int64_t kernelBootTimeSeconds();
}  // namespace detail

}  // namespace kv::quenda
