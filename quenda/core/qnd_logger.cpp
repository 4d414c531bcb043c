/*
 * Runs the logger's one-time setup lazily: each public entry point first calls
 * QNDLoggerInitialize, which reads the debug switches from the arguments and the standard defaults
 * and then starts the lower logger layer. Analytics debug mode is a separate atomic flag that lets
 * "[QuendaAnalytics]" messages through whatever the level. The test reset clears both the flag and
 * the done marker, so the next call initialises again with the test's arguments.
 */
#include "quenda/core/qnd_logger.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/vul_user_defaults.h"

namespace kv::quenda {
namespace {

std::atomic<bool>& analyticsDebug() {
  static std::atomic<bool> flag{false};
  return flag;
}

struct InitState {
  // Recursive: a settings observer that logs may run inside the initialisation.
  std::recursive_mutex mutex;
  bool done = false;
  std::optional<std::vector<std::string>> arguments;  // a test's; else the host's or the process's
};

InitState& initState() {
  static auto* state = new InitState;  // lives for the process
  return *state;
}

// Prefers the host's arguments; otherwise it splits /proc/self/cmdline at each NUL byte, so
// "app\0-QNDDebugEnabled\0" gives ["app", "-QNDDebugEnabled"], and a trailing piece without a NUL
// is still kept.
std::vector<std::string> processArguments() {
  const auto host = QNDCurrentHostInfo();
  if (!host->arguments.empty()) return host->arguments;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      arguments.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) arguments.push_back(current);
  return arguments;
}

void runInitialization(const std::vector<std::string>& arguments) {
  VULLoggerRegisterVersion(QNDQuendaVersion());
  auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
  VULUserDefaults& defaults = VULUserDefaults::standardUserDefaults();
  // "-QNDDebugDisabled" wins over a stored true and over "-QNDDebugEnabled" in the same launch,
  // and it erases the stored key so later launches start in normal mode.
  if (has("-QNDDebugDisabled")) {
    defaults.removeObjectForKey(kQNDDebugModeDefaultsKey);
    VULLoggerInitialize();
  } else if (defaults.boolForKey(kQNDDebugModeDefaultsKey) || has("-QNDDebugEnabled")) {
    defaults.setBool(true, kQNDDebugModeDefaultsKey);
    VULLoggerInitialize();
    VULLoggerForceDebug();
  } else {
    VULLoggerInitialize();
  }
}

}  // namespace

void QNDLoggerInitialize() {
  InitState& state = initState();
  std::lock_guard lock(state.mutex);
  if (state.done) return;
  // done is set before the work runs, so a nested call from inside initialisation, which the
  // recursive mutex lets through, returns at once instead of initialising twice.
  state.done = true;
  runInitialization(state.arguments ? *state.arguments : processArguments());
}

void QNDSetAnalyticsDebugMode(bool enabled) { analyticsDebug() = enabled; }

int QNDGetLoggerLevel() {
  QNDLoggerInitialize();
  return VULGetLoggerLevel();
}

void QNDSetLoggerLevel(int level) {
  QNDLoggerInitialize();
  VULSetLoggerLevel(level);
}

bool QNDIsLoggableLevel(int level, bool analytics_component) {
  QNDLoggerInitialize();
  if (analytics_component && analyticsDebug()) return true;
  return VULIsLoggableLevel(level);
}

bool QNDWouldLog(int level, const std::string& service) {
  QNDLoggerInitialize();
  if (analyticsDebug() && service == "[QuendaAnalytics]") return true;
  return VULIsLoggableLevel(level);
}

void QNDLogBasic(int level, const std::string& service, const std::string& code, const std::string& message) {
  QNDLoggerInitialize();
  const bool forced = analyticsDebug() && service == "[QuendaAnalytics]";
  VULOSLogBasic(level, kQNDLoggerSubsystem, service, forced, code, message);
}

void QNDLoggerResetForTesting(std::vector<std::string> arguments, std::shared_ptr<VULPlatformLog> platform_log,
                              bool from_app_store) {
  VULLoggerResetForTesting(std::move(platform_log), from_app_store);
  analyticsDebug() = false;
  InitState& state = initState();
  std::lock_guard lock(state.mutex);
  state.arguments = std::move(arguments);
  state.done = false;
}

}  // namespace kv::quenda
