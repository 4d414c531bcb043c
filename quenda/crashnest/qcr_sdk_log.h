#pragma once

// The crash reporter's own diagnostics, in two forms.
//
// The SDK log ("sdk.log" in the report directory) is safe inside a signal handler: after the
// first message opens the file it never allocates, locks or throws; each message is collected in
// a 512-byte buffer on the stack and written with one write() call per 512 bytes. Its format strings begin with a level tag, the function and the
// line: "DEBUG [%s:%d] ", "INFO  [%s:%d] ", "WARN  [%s:%d] ", "ERROR [%s:%d] ". Conversions:
//   %d          32-bit signed decimal
//   %u %x       32-bit unsigned decimal / lowercase hexadecimal
//   %ld %lld %lu %llu   64-bit, written as unsigned decimal
//   %lx %llx    64-bit lowercase hexadecimal
//   %p          "0x" and the pointer in lowercase hexadecimal
//   %s          the text, "(null)" for a null pointer
// Any other character after "%" (also "%zu") is written as it is with the "%", and takes no
// argument; an "l" conversion cut off by the end of the format writes nothing.
//
// The log bridge (QCRDebugLog ... QCRErrorLog) writes through the reporting core's logger with
// the service "[QuendaCrashnest]" and the code "I-QCR000000"; it is not for crash time.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quenda/core/qnd_logger.h"

namespace kv::quenda {

inline constexpr std::uint32_t kQCRSDKLogLevelDebug = 1;
inline constexpr std::uint32_t kQCRSDKLogLevelInfo = 2;
inline constexpr std::uint32_t kQCRSDKLogLevelWarn = 3;
inline constexpr std::uint32_t kQCRSDKLogLevelError = 4;

// Writes one message to the SDK log. Nothing is written while the context records are missing,
// the log path is unset, the level is below the threshold, or the file could not be opened.
void QCRSDKFileLog(std::uint32_t level, const char* format, ...);

#define QCRSDKLogDebug(message, ...) \
  ::kv::quenda::QCRSDKFileLog(::kv::quenda::kQCRSDKLogLevelDebug, "DEBUG [%s:%d] " message, __func__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define QCRSDKLogInfo(message, ...) \
  ::kv::quenda::QCRSDKFileLog(::kv::quenda::kQCRSDKLogLevelInfo, "INFO  [%s:%d] " message, __func__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define QCRSDKLogWarn(message, ...) \
  ::kv::quenda::QCRSDKFileLog(::kv::quenda::kQCRSDKLogLevelWarn, "WARN  [%s:%d] " message, __func__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define QCRSDKLogError(message, ...) \
  ::kv::quenda::QCRSDKFileLog(::kv::quenda::kQCRSDKLogLevelError, "ERROR [%s:%d] " message, __func__, __LINE__ __VA_OPT__(,) __VA_ARGS__)

inline constexpr const char* kQCRLogService = "[QuendaCrashnest]";
// The crash reporter's component in the program's log (platform/log.h), where the bridge's lines
// also go.
inline constexpr const char* kQCRLogComponent = "QuendaCrashnest";
inline constexpr const char* kQCRLogCode = "I-QCR000000";

#define KV_QCR_LOG_BRIDGE(Name, Level)                                                          \
  template <typename... Args>                                                                   \
  void Name(fmt::format_string<Args...> format, Args&&... args) {                              \
    QNDLog<Args...>(Level, kQCRLogService, kQCRLogCode, format, std::forward<Args>(args)...);  \
  }
KV_QCR_LOG_BRIDGE(QCRDebugLog, kVULLoggerLevelDebug)
KV_QCR_LOG_BRIDGE(QCRInfoLog, kVULLoggerLevelInfo)
KV_QCR_LOG_BRIDGE(QCRWarningLog, kVULLoggerLevelWarning)
KV_QCR_LOG_BRIDGE(QCRErrorLog, kVULLoggerLevelError)
#undef KV_QCR_LOG_BRIDGE

}  // namespace kv::quenda
