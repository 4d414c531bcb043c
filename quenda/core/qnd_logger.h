#pragma once

// The logger of the reporting stack: every line carries a service tag such as "[QuendaCore]"
// and a message code such as "I-COR000001". Levels: 3 error, 4 warning, 5 notice, 6 info,
// 7 debug; the default level is 5. A launch with "-QNDDebugEnabled" turns debug mode on and
// keeps it on for later launches until one with "-QNDDebugDisabled".

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quenda/core/vul_logger.h"

namespace kv::quenda {

inline constexpr const char* kQNDLoggerSubsystem = "com.velloran.quenda";
inline constexpr const char* kQNDDebugModeDefaultsKey = "/velloran/quenda/debug_mode";

// Once per process: registers the SDK version and applies the debug-mode switches of the
// process arguments and the standard user defaults.
void QNDLoggerInitialize();
void QNDSetAnalyticsDebugMode(bool enabled);
int QNDGetLoggerLevel();
void QNDSetLoggerLevel(int level);
inline void QNDSetLoggerLevelNotice() { QNDSetLoggerLevel(kVULLoggerLevelNotice); }
inline void QNDSetLoggerLevelWarning() { QNDSetLoggerLevel(kVULLoggerLevelWarning); }
inline void QNDSetLoggerLevelError() { QNDSetLoggerLevel(kVULLoggerLevelError); }
inline void QNDSetLoggerLevelDebug() { QNDSetLoggerLevel(kVULLoggerLevelDebug); }
bool QNDIsLoggableLevel(int level, bool analytics_component);
inline bool QNDIsLoggableLevelNotice() { return QNDIsLoggableLevel(kVULLoggerLevelNotice, false); }
inline bool QNDIsLoggableLevelWarning() { return QNDIsLoggableLevel(kVULLoggerLevelWarning, false); }
inline bool QNDIsLoggableLevelError() { return QNDIsLoggableLevel(kVULLoggerLevelError, false); }
inline bool QNDIsLoggableLevelDebug() { return QNDIsLoggableLevel(kVULLoggerLevelDebug, false); }

// Writes `message` verbatim under `service` and `code` (forced for "[QuendaAnalytics]" while
// analytics debug mode is on).
void QNDLogBasic(int level, const std::string& service, const std::string& code, const std::string& message);
// Whether a message of `level` from `service` would be written (the test before formatting).
bool QNDWouldLog(int level, const std::string& service);

template <typename... Args>
void QNDLog(int level, const std::string& service, const std::string& code, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!QNDWouldLog(level, service)) return;
  QNDLogBasic(level, service, code, fmt::format(format, std::forward<Args>(args)...));
}
#define KV_QND_LOG_LEVEL_FORM(Name, Level)                                                                 \
  template <typename... Args>                                                                              \
  void Name(const std::string& service, const std::string& code, fmt::format_string<Args...> format,      \
            Args&&... args) {                                                                              \
    QNDLog<Args...>(Level, service, code, format, std::forward<Args>(args)...);                            \
  }
KV_QND_LOG_LEVEL_FORM(QNDLogError, kVULLoggerLevelError)
KV_QND_LOG_LEVEL_FORM(QNDLogWarning, kVULLoggerLevelWarning)
KV_QND_LOG_LEVEL_FORM(QNDLogNotice, kVULLoggerLevelNotice)
KV_QND_LOG_LEVEL_FORM(QNDLogInfo, kVULLoggerLevelInfo)
KV_QND_LOG_LEVEL_FORM(QNDLogDebug, kVULLoggerLevelDebug)
#undef KV_QND_LOG_LEVEL_FORM

// The message-passing form: the message is written verbatim, without format processing.
struct QNDLoggerWrapper {
  static void logWithLevel(int level, const std::string& service, const std::string& code,
                           const std::string& message) {
    QNDLogBasic(level, service, code, message);
  }
};

// --- Test support ---------------------------------------------------------------------------

// Starts both layers afresh as a new launch with `arguments` would; the debug-mode key is read
// from and written to the host's standard defaults.
void QNDLoggerResetForTesting(std::vector<std::string> arguments, std::shared_ptr<VULPlatformLog> platform_log,
                              bool from_app_store = false);

}  // namespace kv::quenda
