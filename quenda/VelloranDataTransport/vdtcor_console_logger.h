#pragma once

// The event transport's own logger. Its lines go to the program's log (platform/log.h) under the
// component "VelloranDataTransport" and read "[I-VDTCOR001006] message" (errors as errors,
// warnings as warnings, debug lines as debug); messages below the process-wide minimum level
// (4, errors only) are dropped before they are formatted.

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kv::quenda {

enum VDTCORLoggingLevel : long {
  kVDTCORLoggingLevelDebug = 1,
  kVDTCORLoggingLevelWarnings = 3,
  kVDTCORLoggingLevelErrors = 4,
};

enum VDTCORMessageCode : long {
  kVDTCORMCDDebugLog = 0,
  kVDTCORMCWReachabilityFailed = 4,
  kVDTCORMCWFileReadError = 6,
  kVDTCORMCETransformerDoesntImplementTransform = 1000,
  kVDTCORMCEGeneralError = 1006,
  kVDTCORMCEFatalAssertion = 1007,
};

// "I-VDTCOR" followed by the code as six zero-padded digits.
std::string VDTCORMessageCodeEnumToString(long code);

long VDTCORMinimumLoggingLevel();
void VDTCORSetMinimumLoggingLevel(long level);

// Writes one line to the program's log unless the level is below the minimum.
void VDTCORLogBasic(long code, long level, const std::string& message);

template <typename... Args>
void VDTCORLog(long code, long level, fmt::format_string<Args...> format, Args&&... args) {
  if (level < VDTCORMinimumLoggingLevel()) return;
  VDTCORLogBasic(code, level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void VDTCORLogDebug(fmt::format_string<Args...> format, Args&&... args) {
  VDTCORLog(kVDTCORMCDDebugLog, kVDTCORLoggingLevelDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void VDTCORLogWarning(long code, fmt::format_string<Args...> format, Args&&... args) {
  VDTCORLog(code, kVDTCORLoggingLevelWarnings, format, std::forward<Args>(args)...);
}
template <typename... Args>
void VDTCORLogError(long code, fmt::format_string<Args...> format, Args&&... args) {
  VDTCORLog(code, kVDTCORLoggingLevelErrors, format, std::forward<Args>(args)...);
}

// An assertion report, written whatever the minimum level:
// "[VelloranDataTransport][I-VDTCOR001006] (file:line) : message" (code 1007 when fatal).
void VDTCORLogAssert(bool was_fatal, const char* source_file, long line, const std::string& message);

// Where lines go instead of the program's log, each whole:
// "[VelloranDataTransport][I-VDTCOR001006] message". Tests capture lines with it.
using VDTCORConsoleSink = std::function<void(const std::string& line)>;
void VDTCORSetConsoleSink(VDTCORConsoleSink sink);

}  // namespace kv::quenda
