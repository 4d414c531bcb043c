#pragma once

// The user-logging state of the crash-time context (see qcr_user_logging.h for what uses it): the
// stores' paths and limits, fixed at set-up and read only afterwards, and the counters and
// active A/B paths, which change while logging.

#include <atomic>
#include <cstdint>

namespace kv::quenda {

// A key-value store: an incremental file appended to and compacted into the compacted file.
struct QCRUserLoggingKVStorage {
  const char* incrementalPath = nullptr;
  const char* compactedPath = nullptr;
  // Entries appended before a compaction.
  std::uint32_t maxIncrementalCount = 0;
  // Keys a compaction keeps.
  std::uint32_t maxCount = 0;
};

// A pair of files that alternate when the active one is full.
struct QCRUserLoggingABStorage {
  const char* aPath = nullptr;
  const char* bPath = nullptr;
  std::uint32_t maxSize = 0;
  std::uint32_t maxEntries = 0;
  bool restrictBySize = false;
  // The entry counter of a store limited by entries (in the writable context); null otherwise.
  std::atomic<std::uint32_t>* entryCount = nullptr;
};

struct QCRUserLoggingReadOnlyState {
  QCRUserLoggingKVStorage userKVStorage;
  QCRUserLoggingKVStorage internalKVStorage;
  QCRUserLoggingABStorage logStorage;
  QCRUserLoggingABStorage errorStorage;
  QCRUserLoggingABStorage customExceptionStorage;
};

struct QCRUserLoggingWritableState {
  std::atomic<const char*> activeUserLogPath{nullptr};
  std::atomic<const char*> activeErrorLogPath{nullptr};
  std::atomic<const char*> activeCustomExceptionPath{nullptr};
  std::atomic<std::uint32_t> userKVCount{0};
  std::atomic<std::uint32_t> internalKVCount{0};
  std::atomic<std::uint32_t> errorsCount{0};
  std::atomic<std::uint32_t> customExceptionCount{0};
};

}  // namespace kv::quenda
