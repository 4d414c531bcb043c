#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_repeats.h"

namespace kv::platform {
namespace {

LogLevel levelFromEnvironment() {
  const char* value = std::getenv("KV_LOG_LEVEL");
  const std::string_view text = value ? value : "";
  if (text == "debug") return LogLevel::Debug;
  if (text == "warning") return LogLevel::Warning;
  if (text == "error") return LogLevel::Error;
  return LogLevel::Info;
}

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connected to standard
// error; when that is still our standard error, a "<N>" prefix gives each line its priority.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "info";
}

int journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return 7;
    case LogLevel::Info: return 6;
    case LogLevel::Warning: return 4;
    case LogLevel::Error: return 3;
  }
  return 6;
}

std::atomic<LogSink> g_sink{nullptr};

void writeLine(LogLevel level, std::string_view component, std::string_view message) {
  static const bool journal = stderrIsJournal();
  std::string line;
  if (journal) line = fmt::format("<{}>{}: {}\n", journalPriority(level), component, message);
  else line = fmt::format("kestrelvane[{}] {}: {}\n", levelName(level), component, message);
  if (LogSink sink = g_sink.load()) {
    sink(level, line);
    return;
  }
  // One write per line, so lines from several threads never interleave.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// A line said in a loop (a toolkit warning each frame, say) is written a few times a second and
// then counted.
constexpr int kRepeatsWritten = 3;
constexpr std::chrono::seconds kRepeatWindow{1};

}  // namespace

bool logEnabled(LogLevel level) {
  static const LogLevel least = levelFromEnvironment();
  return level >= least;
}

void logMessage(LogLevel level, std::string_view component, std::string_view message) {
  if (!logEnabled(level)) return;
  static std::mutex mutex;
  // Never destroyed: threads may still log while the program's statics go.
  static auto* repeats = new LogRepeats(kRepeatsWritten, kRepeatWindow);
  std::vector<LogRepeats::Line> lines;
  {
    std::lock_guard lock(mutex);
    lines = repeats->admit({level, std::string(component), std::string(message)}, LogRepeats::Clock::now());
  }
  for (const auto& line : lines) writeLine(line.level, line.component, line.message);
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool succeedsOrLogs(std::string_view component, std::string_view what, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (...) {
    logWarning(component, "{}: {}", what, currentExceptionText());
    return false;
  }
}

void setLogSinkForTesting(LogSink sink) { g_sink.store(sink); }

}  // namespace kv::platform
