#pragma once

// The lower logging layer: the process-wide level, one formatted line per message, written to
// the platform log on a private serial queue. Callers normally use the QND entry points of
// qnd_logger.h; utility code logs here directly with its own subsystem and category.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kv::quenda {

inline constexpr int kVULLoggerLevelError = 3;
inline constexpr int kVULLoggerLevelWarning = 4;
inline constexpr int kVULLoggerLevelNotice = 5;
inline constexpr int kVULLoggerLevelInfo = 6;
inline constexpr int kVULLoggerLevelDebug = 7;

// The platform log's message types.
enum class VULLogType { error, fault, defaultType, info, debug };
// 0..3 error, 4 and 5 default, 6 info, 7 debug; anything else error.
VULLogType VULLoggerLevelToOSLogType(int level);

// One log object of the platform log, made per (subsystem, category).
class VULPlatformLogObject {
 public:
  virtual ~VULPlatformLogObject() = default;
  virtual bool isEnabled(VULLogType type) const = 0;
  virtual void write(VULLogType type, const std::string& line) = 0;
};

// The platform log. Only the logging queue calls it.
class VULPlatformLog {
 public:
  virtual ~VULPlatformLog() = default;
  virtual std::shared_ptr<VULPlatformLogObject> makeLogObject(const std::string& subsystem,
                                                              const std::string& category) = 0;
};

// The program's log (platform/log.h), the one log of the whole program: each line under its
// category without the brackets ("QuendaCore", "VelloranUtilities/UserDefaults"); errors and
// faults as errors, the default type as warnings. That log's own level (KV_LOG_LEVEL) applies
// after this layer's.
std::shared_ptr<VULPlatformLog> VULSystemPlatformLog();

// Creates the process-wide state once: level 5, no force-debug, the logging queue, the system log.
void VULLoggerInitialize();
// Outside App Store builds: every message passes from now on and the level becomes 7.
void VULLoggerForceDebug();
// Levels outside 3..7 are refused with a forced error line; 5..7 only outside App Store builds.
void VULSetLoggerLevel(int level);
int VULGetLoggerLevel();
bool VULIsLoggableLevel(int level);
void VULLoggerRegisterVersion(std::string version);

// The core writer: drops the message when it is above the level and not forced; otherwise
// formats "<version> - <category>[<code>] <message>" and hands it to the logging queue.
void VULOSLogBasic(int level, const std::string& subsystem, const std::string& category, bool force,
                   const std::string& message_code, const std::string& message);

// Formatting forms: the message is built from `format` (fmt syntax) only when it will be written.
template <typename... Args>
void VULOSLog(int level, const std::string& subsystem, const std::string& category, bool force,
              const std::string& message_code, fmt::format_string<Args...> format, Args&&... args) {
  VULLoggerInitialize();
  if (!force && !VULIsLoggableLevel(level)) return;
  VULOSLogBasic(level, subsystem, category, true, message_code, fmt::format(format, std::forward<Args>(args)...));
}
#define KV_VUL_LOG_LEVEL_FORM(Name, Level)                                                                      \
  template <typename... Args>                                                                                   \
  void Name(const std::string& subsystem, const std::string& category, bool force, const std::string& code,    \
            fmt::format_string<Args...> format, Args&&... args) {                                               \
    VULOSLog<Args...>(Level, subsystem, category, force, code, format, std::forward<Args>(args)...);            \
  }
KV_VUL_LOG_LEVEL_FORM(VULOSLogError, kVULLoggerLevelError)
KV_VUL_LOG_LEVEL_FORM(VULOSLogWarning, kVULLoggerLevelWarning)
KV_VUL_LOG_LEVEL_FORM(VULOSLogNotice, kVULLoggerLevelNotice)
KV_VUL_LOG_LEVEL_FORM(VULOSLogInfo, kVULLoggerLevelInfo)
KV_VUL_LOG_LEVEL_FORM(VULOSLogDebug, kVULLoggerLevelDebug)
#undef KV_VUL_LOG_LEVEL_FORM

// The message-passing form: the message is written verbatim.
struct VULLoggerWrapper {
  static void logWithLevel(int level, const std::string& subsystem, const std::string& category,
                           const std::string& message_code, const std::string& message);
  static void logWithLevel(int level, const std::string& service, const std::string& code,
                           const std::string& message);
};

// --- Test support ---------------------------------------------------------------------------

// Starts the lower layer afresh as a new launch would: level 5, no force-debug, no version, an
// empty log-object cache writing to `platform_log`; `from_app_store` decides what the level
// setters may do. The previous queue finishes its writes first.
void VULLoggerResetForTesting(std::shared_ptr<VULPlatformLog> platform_log, bool from_app_store);
// Waits until every line handed over so far reached the platform log.
void VULLoggerFlushForTesting();

}  // namespace kv::quenda
