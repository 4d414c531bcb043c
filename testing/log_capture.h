#pragma once

// The log's lines kept in memory while one of these lives (platform::setLogSinkForTesting), for a
// test that checks what was logged. One at a time; lines may come from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace kv::test_support {

class LogCapture {
 public:
  LogCapture() {
    clear();
    platform::setLogSinkForTesting([](platform::LogLevel, std::string_view line) {
      std::lock_guard guard(mutex());
      store().emplace_back(line);
    });
  }
  ~LogCapture() { platform::setLogSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex());
    return store();
  }
  // Whether any line holds `text`.
  bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard guard(mutex());
    store().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> lines;
    return lines;
  }
};

}  // namespace kv::test_support
