#pragma once

// One table of SDK log messages, written in-process by the unit tests and from inside a real
// signal handler by the test helper, and the exact text it must leave in the log.

#include <cstdint>

namespace kv::quenda::testing {

// The threshold the table is written under.
inline constexpr std::uint32_t kSDKLogTableThreshold = 2;

// Writes every row through QCRSDKFileLog. Async-signal-safe.
void writeSDKLogTable();

// What the log holds afterwards.
extern const char* const kSDKLogTableExpected;

}  // namespace kv::quenda::testing
