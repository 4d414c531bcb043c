/*
 * Keeps process-wide logging state in a heap LoggerState published through an atomic pointer and
 * created lazily under a mutex. Level checks, version lookup and line formatting happen on the
 * caller's thread. Each finished line is then posted to the state's serial queue, which makes and
 * caches one platform log object per subsystem and category and writes only when that object is
 * enabled for the type. A test reset swaps in a fresh state, drains the old queue and keeps the
 * old state allocated.
 */
#include "quenda/core/vul_logger.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "platform/log.h"
#include "quenda/core/vul_app_environment_util.h"
#include "quenda/core/worker_queue.h"

namespace kv::quenda {
namespace {

// The program's own log: one line per message under the category as its component, without the
// brackets the services write around it ("[QuendaCore]" is "QuendaCore").
class ProgramLogObject : public VULPlatformLogObject {
 public:
  // The component is worked out once per log object, not per line.
  explicit ProgramLogObject(const std::string& category) : component_(componentOf(category)) {}
  bool isEnabled(VULLogType type) const override { return platform::logEnabled(levelOf(type)); }
  void write(VULLogType type, const std::string& line) override {
    platform::logMessage(levelOf(type), component_, line);
  }

 private:
  // One pair is stripped only when both ends match: "[QuendaCore]" and "<QuendaCore>" give
  // "QuendaCore", "[QuendaCore>" stays, and one-character categories stay.
  static std::string componentOf(const std::string& category) {
    const bool enclosed = category.size() >= 2 && ((category.front() == '[' && category.back() == ']') ||
                                                   (category.front() == '<' && category.back() == '>'));
    return enclosed ? category.substr(1, category.size() - 2) : category;
  }
  // Warnings and notices share the default type; both are written as warnings.
  static platform::LogLevel levelOf(VULLogType type) {
    switch (type) {
      case VULLogType::error:
      case VULLogType::fault:
        return platform::LogLevel::Error;
      case VULLogType::defaultType:
        return platform::LogLevel::Warning;
      case VULLogType::info:
        return platform::LogLevel::Info;
      case VULLogType::debug:
        return platform::LogLevel::Debug;
    }
    // Reached only for a value outside the enumerators, which is written as an error.
    return platform::LogLevel::Error;
  }

  std::string component_;
};

class ProgramLog : public VULPlatformLog {
 public:
  std::shared_ptr<VULPlatformLogObject> makeLogObject(const std::string&, const std::string& category) override {
    return std::make_shared<ProgramLogObject>(category);
  }
};

struct LoggerState {
  // Atomic because setters and checks run on any thread.
  std::atomic<int> level{kVULLoggerLevelNotice};
  std::atomic<bool> force_debug{false};
  std::optional<bool> from_app_store;  // set: a test decided; unset: ask the environment
  std::mutex version_mutex;
  std::string version;
  SerialQueue queue{"VULLoggingClientQueue"};
  // Touched only on `queue`.
  std::shared_ptr<VULPlatformLog> platform_log;
  // Subsystem to category to log object, filled lazily on the queue; an entry left null is asked
  // for again on the next line.
  std::map<std::string, std::map<std::string, std::shared_ptr<VULPlatformLogObject>>> objects;

  bool fromAppStore() const { return from_app_store ? *from_app_store : VULAppEnvironmentUtil::isFromAppStore(); }
};

std::mutex& stateMutex() {
  // Allocated and never deleted, so the mutex stays valid even during static destruction.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::atomic<LoggerState*>& stateSlot() {
  static std::atomic<LoggerState*> slot{nullptr};
  return slot;
}

// States replaced by a reset stay here: their queues may still be writing.
std::vector<LoggerState*>& retiredStates() {
  static auto* retired = new std::vector<LoggerState*>;
  return *retired;
}

LoggerState& state() {
  // Fast path without the lock; the slow path checks again under the mutex so that only one state
  // is ever created.
  LoggerState* current = stateSlot().load(std::memory_order_acquire);
  if (current) return *current;
  std::lock_guard lock(stateMutex());
  current = stateSlot().load(std::memory_order_acquire);
  if (!current) {
    current = new LoggerState;  // lives for the process
    current->platform_log = VULSystemPlatformLog();
    // The release store publishes the fully built state, platform log included, to acquiring
    // readers.
    stateSlot().store(current, std::memory_order_release);
  }
  return *current;
}

}  // namespace

VULLogType VULLoggerLevelToOSLogType(int level) {
  switch (level) {
    case 4:
    case 5:
      return VULLogType::defaultType;
    case 6:
      return VULLogType::info;
    case 7:
      return VULLogType::debug;
    default:
      return VULLogType::error;
  }
}

std::shared_ptr<VULPlatformLog> VULSystemPlatformLog() {
  // One instance is shared by every state that uses the system log.
  static auto log = std::make_shared<ProgramLog>();
  return log;
}

void VULLoggerInitialize() { (void)state(); }

void VULLoggerForceDebug() {
  LoggerState& s = state();
  // A no-op in App Store builds: neither the flag nor the level changes.
  if (s.fromAppStore()) return;
  s.force_debug = true;
  VULSetLoggerLevel(kVULLoggerLevelDebug);
}

void VULSetLoggerLevel(int level) {
  LoggerState& s = state();
  // Only levels 3 through 7 are accepted; the refusal is forced past the level filter.
  if (level < kVULLoggerLevelError || level > kVULLoggerLevelDebug) {
    VULOSLogError("com.velloran.utilities.logger", "[VULLogger]", true, "I-COR000023", "Invalid logger level, {}",
                  level);
    return;
  }
  // App Store builds never get chattier than warnings.
  if (level >= kVULLoggerLevelNotice && s.fromAppStore()) return;
  // In an App Store build 4 is stored but 5 is silently refused.
  s.level = level;
}

int VULGetLoggerLevel() { return state().level; }

bool VULIsLoggableLevel(int level) {
  const LoggerState& s = state();
  // Force-debug lets every level pass.
  return s.force_debug || level <= s.level;
}

void VULLoggerRegisterVersion(std::string version) {
  LoggerState& s = state();
  std::lock_guard lock(s.version_mutex);
  s.version = std::move(version);
}

void VULOSLogBasic(int level, const std::string& subsystem, const std::string& category, bool force,
                   const std::string& message_code, const std::string& message) {
  LoggerState& s = state();
  // The same test as VULIsLoggableLevel, with force as an extra way through.
  if (!force && level > s.level && !s.force_debug) return;
  std::string version;
  {
    std::lock_guard lock(s.version_mutex);
    // The version is copied under its mutex so the line is built without holding the lock.
    version = s.version;
  }
  // With an empty version, category "[VULLogger]", code "I-COR000023" and message "Invalid logger
  // level, 9", the line is " - [VULLogger][I-COR000023] Invalid logger level, 9".
  std::string line = version + " - " + category + "[" + message_code + "] " + message;
  // States are never deleted, and retired ones are kept, so this pointer still addresses live
  // memory when the task runs.
  LoggerState* target = &s;
  s.queue.post([target, level, subsystem, category, line = std::move(line)] {
    auto& object = target->objects[subsystem][category];
    // When the platform log returns null, the line is dropped.
    if (!object) object = target->platform_log->makeLogObject(subsystem, category);
    if (!object) return;
    const VULLogType type = VULLoggerLevelToOSLogType(level);
    if (object->isEnabled(type)) object->write(type, line);
  });
}

void VULLoggerWrapper::logWithLevel(int level, const std::string& subsystem, const std::string& category,
                                    const std::string& message_code, const std::string& message) {
  // The wrapper never forces, so the level filter applies.
  VULOSLogBasic(level, subsystem, category, false, message_code, message);
}

void VULLoggerWrapper::logWithLevel(int level, const std::string& service, const std::string& code,
                                    const std::string& message) {
  // The subsystem is fixed and the service becomes the category.
  VULOSLogBasic(level, "com.velloran.utilities.logger", service, false, code, message);
}

void VULLoggerResetForTesting(std::shared_ptr<VULPlatformLog> platform_log, bool from_app_store) {
  std::lock_guard lock(stateMutex());
  auto* fresh = new LoggerState;
  // A null platform log falls back to the system log.
  fresh->platform_log = platform_log ? std::move(platform_log) : VULSystemPlatformLog();
  fresh->from_app_store = from_app_store;
  LoggerState* previous = stateSlot().exchange(fresh, std::memory_order_acq_rel);
  // The old queue is drained so its pending lines reach the old log before the reset returns, and
  // the old state is kept because callers may still hold it from state().
  if (previous) {
    (void)previous->queue.sync([] {});
    retiredStates().push_back(previous);
  }
}

// An empty synchronous task on the serial queue returns only after every earlier posted line has
// been written.
void VULLoggerFlushForTesting() { (void)state().queue.sync([] {}); }

}  // namespace kv::quenda
