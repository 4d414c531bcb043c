/*
 * Builds clock snapshots from the kernel boot time in /proc/stat and the wall clock, and compares
 * and hashes them. All arithmetic that could overflow int64 saturates instead of wrapping.
 */
#include "quenda/VelloranDataTransport/vdtcor_clock.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>

namespace kv::quenda {
namespace detail {

std::int64_t kernelBootTimeSeconds() {
  // "btime" of /proc/stat is fixed for the life of the boot, unlike a boot time derived from two
  // clocks, which wobbles by microseconds between reads.
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (!stat) return 0;
  char line[512];
  long long seconds = 0;
  while (std::fgets(line, sizeof line, stat)) {
    // Only a line starting "btime" matches; if none does, `seconds` stays 0.
    if (std::sscanf(line, "btime %lld", &seconds) == 1) break;
  }
  std::fclose(stat);
  return seconds > 0 ? seconds : 0;
}

}  // namespace detail

namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow only happens away from zero in the direction of `b`, so its sign picks the bound,
  // e.g. INT64_MAX + 1 gives INT64_MAX.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return sum;
}

}  // namespace

VDTCORClock VDTCORClock::snapshot() {
  VDTCORClock clock;
  const std::int64_t boot_seconds = detail::kernelBootTimeSeconds();
  clock.kernelBootTimeNanoseconds = boot_seconds * 1000000000LL;

  struct timeval now {};
  gettimeofday(&now, nullptr);
  // Example: boot at 1000 s and now 1010 s 500 µs give 10000500000 ns. With no boot time (0) this
  // is simply the wall time since 1970.
  clock.uptimeNanoseconds =
      static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + static_cast<std::int64_t>(now.tv_usec) * 1000LL -
      clock.kernelBootTimeNanoseconds;
  clock.timeMillis = static_cast<std::int64_t>(now.tv_sec) * 1000LL + now.tv_usec / 1000;

  const std::time_t seconds = now.tv_sec;
  struct tm local {};
  // If the local conversion fails, the offset stays 0.
  if (localtime_r(&seconds, &local)) clock.timezoneOffsetSeconds = local.tm_gmtoff;
  return clock;
}

VDTCORClock VDTCORClock::clockSnapshotInTheFuture(std::uint64_t millis_in_the_future) {
  VDTCORClock clock = snapshot();
  // Requests above INT64_MAX milliseconds are clamped first, so the add saturates rather than
  // wrapping. Only timeMillis moves; uptime and boot time stay as read now.
  const std::int64_t ahead = millis_in_the_future > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(millis_in_the_future);
  clock.timeMillis = saturatingAdd(clock.timeMillis, ahead);
  return clock;
}

bool VDTCORClock::isAfter(const VDTCORClock& other) const {
  if (kernelBootTimeNanoseconds == other.kernelBootTimeNanoseconds) {
    // Each side is the saturated sum of timeMillis and timezoneOffsetSeconds; when boots differ,
    // only the boot times decide.
    return saturatingAdd(timeMillis, timezoneOffsetSeconds) > saturatingAdd(other.timeMillis, other.timezoneOffsetSeconds);
  }
  return kernelBootTimeNanoseconds > other.kernelBootTimeNanoseconds;
}

std::size_t VDTCORClock::hash() const {
  std::hash<std::int64_t> h;
  return h(timeMillis) ^ h(timezoneOffsetSeconds) ^ h(kernelBootTimeNanoseconds) ^ h(uptimeNanoseconds);
}

}  // namespace kv::quenda
