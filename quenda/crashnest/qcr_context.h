#pragma once

// The process-wide crash-time context: one global record that crash handlers reach without
// allocating. It holds a read-only part, written during set-up only, and a writable part that
// may change at crash time. Only the fields the SDK log needs are here so far; set-up fills
// them before any crash can be recorded.

#include <atomic>
#include <cstdint>

namespace kv::quenda {

struct QCRReadOnlyContext {
  // Full path of "sdk.log" in the report directory; null until set.
  const char* logPath = nullptr;
};

struct QCRWritableContext {
  // The SDK log's descriptor, opened on the first message; -1 until then.
  std::atomic<int> logFd{-1};
  // Messages below this level are not written (1 debug ... 4 error).
  std::atomic<std::uint32_t> logLevel{1};
  // 0 until the first message claims the one-time open.
  std::atomic<int> logOpenClaimed{0};
};

struct QCRContext {
  QCRReadOnlyContext* readonly = nullptr;
  QCRWritableContext* writable = nullptr;
};

// The one context of the process. Its records are set once during set-up and never freed.
extern QCRContext qcrContext;

}  // namespace kv::quenda
