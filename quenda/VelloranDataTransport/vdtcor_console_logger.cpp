/*
 * Formats and routes the transport's log lines. A relaxed atomic holds the minimum level, errors
 * by default. An optional sink, swapped under a mutex, receives whole lines instead of the
 * program's log. The slot is never destroyed, so logging keeps working during static destruction.
 */
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

#include <atomic>
#include <mutex>

#include "platform/log.h"

namespace kv::quenda {
namespace {

constexpr const char* kComponent = "VelloranDataTransport";

std::atomic<long> minimum_level{kVDTCORLoggingLevelErrors};

struct SinkSlot {
  std::mutex mutex;
  VDTCORConsoleSink sink;
};

SinkSlot& sinkSlot() {
  static auto* slot = new SinkSlot;
  return *slot;
}

// Maps the numeric level down to the nearest platform level, e.g. 5 → Error, 3 → Warning, 2 →
// Debug.
platform::LogLevel levelOf(long level) {
  if (level >= kVDTCORLoggingLevelErrors) return platform::LogLevel::Error;
  if (level >= kVDTCORLoggingLevelWarnings) return platform::LogLevel::Warning;
  return platform::LogLevel::Debug;
}

// `text` is the line after the service tag ("[I-VDTCOR001006] message").
void writeLine(long level, const std::string& text) {
  // The sink is copied under the lock and called after it is released, so a sink may itself call
  // VDTCORSetConsoleSink without deadlocking.
  VDTCORConsoleSink sink;
  {
    std::lock_guard lock(sinkSlot().mutex);
    sink = sinkSlot().sink;
  }
  if (sink) {
    sink(fmt::format("[{}]{}", kComponent, text));
    return;
  }
  platform::logMessage(levelOf(level), kComponent, text);
}

}  // namespace

// 1006 becomes "I-VDTCOR001006".
std::string VDTCORMessageCodeEnumToString(long code) { return fmt::format("I-VDTCOR{:06d}", code); }

long VDTCORMinimumLoggingLevel() { return minimum_level.load(std::memory_order_relaxed); }

void VDTCORSetMinimumLoggingLevel(long level) { minimum_level.store(level, std::memory_order_relaxed); }

void VDTCORLogBasic(long code, long level, const std::string& message) {
  // Checked again here because callers may use this function directly, not only through the
  // VDTCORLog templates.
  if (level < VDTCORMinimumLoggingLevel()) return;
  writeLine(level, fmt::format("[{}] {}", VDTCORMessageCodeEnumToString(code), message));
}

void VDTCORLogAssert(bool was_fatal, const char* source_file, long line, const std::string& message) {
  const long code = was_fatal ? kVDTCORMCEFatalAssertion : kVDTCORMCEGeneralError;
  // A null or empty file name is printed as "<Unknown File>".
  const char* file = source_file && *source_file ? source_file : "<Unknown File>";
  writeLine(kVDTCORLoggingLevelErrors,
            fmt::format("[{}] ({}:{}) : {}", VDTCORMessageCodeEnumToString(code), file, line, message));
}

void VDTCORSetConsoleSink(VDTCORConsoleSink sink) {
  std::lock_guard lock(sinkSlot().mutex);
  sinkSlot().sink = std::move(sink);
}

}  // namespace kv::quenda
