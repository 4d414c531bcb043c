#pragma once

namespace kv::shell {

// Sets crash reporting up, before the host session exists. The reporter is not wired into the
// program yet, so there is nothing to do; the start-up sequence already calls it in its place.
inline void startCrashReporting() {}

}  // namespace kv::shell
