/*
 * Implements LogRepeats::admit, which first writes the counts of windows that have passed and then
 * writes or counts the new line.
 */
#include "platform/log_repeats.h"

#include <fmt/format.h>

namespace kv::platform {

std::vector<LogRepeats::Line> LogRepeats::admit(const Line& line, Clock::time_point now) {
  std::vector<Line> written;
  // Windows queue in opening order, so expiry stops at the first one still open; a window with one
  // counted repeat yields "msg (repeated 1 time)".
  while (!windows_.empty() && now - windows_.front().first >= window_) {
    const auto seen = seen_.find(windows_.front().second);
    if (seen->second.counted > 0) {
      const long long n = seen->second.counted;
      written.push_back({seen->second.line.level, seen->second.line.component,
                         fmt::format("{} (repeated {} time{})", seen->second.line.message, n, n == 1 ? "" : "s")});
    }
    seen_.erase(seen);
    windows_.pop_front();
  }
  std::string key;
  key.reserve(line.component.size() + line.message.size() + 3);
  // The NUL between component and message keeps component "a" with message "bc" apart from "ab"
  // with "c".
  key += static_cast<char>('0' + static_cast<int>(line.level));
  key += line.component;
  key += '\0';
  key += line.message;
  // try_emplace keeps an existing entry, so only a line's first sighting opens a window.
  auto [seen, opened] = seen_.try_emplace(key, Seen{line});
  if (opened) windows_.emplace_back(now, std::move(key));
  if (seen->second.written < burst_) {
    ++seen->second.written;
    written.push_back(line);
  } else {
    ++seen->second.counted;
  }
  return written;
}

}  // namespace kv::platform
