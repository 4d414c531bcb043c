#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace kv::platform {

// The program's own diagnostic log: one line per message on standard error, or, when standard
// error is the system journal (a service started by systemd), one journal entry per message with
// its priority. User-facing status lines are not log lines and never go through here.
//
// The least level written comes from KV_LOG_LEVEL ("debug", "info", "warning", "error"; default
// "info"), read once. Safe to call from any thread: each message is written with one write(2).
// A line said over and over (a toolkit warning each frame) is written three times a second, then
// counted (log_repeats.h).
enum class LogLevel { Debug, Info, Warning, Error };

bool logEnabled(LogLevel level);
void logMessage(LogLevel level, std::string_view component, std::string_view message);

template <typename... Args>
void logAt(LogLevel level, std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  if (logEnabled(level)) logMessage(level, component, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void logDebug(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  logAt(LogLevel::Debug, component, format, std::forward<Args>(args)...);
}
template <typename... Args>
void logInfo(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  logAt(LogLevel::Info, component, format, std::forward<Args>(args)...);
}
template <typename... Args>
void logWarning(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  logAt(LogLevel::Warning, component, format, std::forward<Args>(args)...);
}
template <typename... Args>
void logError(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  logAt(LogLevel::Error, component, format, std::forward<Args>(args)...);
}

// What a `catch (...)` caught, for its log line: the exception's what() or "unknown exception".
// Call only inside a catch block.
std::string currentExceptionText();

// Runs `step`; when it throws, logs a warning "`what`: <exception>" for `component` and answers
// false.
bool succeedsOrLogs(std::string_view component, std::string_view what, const std::function<void()>& step);

// Where log lines go; tests replace it to read what was logged. nullptr restores standard error.
using LogSink = void (*)(LogLevel level, std::string_view line);
void setLogSinkForTesting(LogSink sink);

}  // namespace kv::platform
