#pragma once

// Keeps a line that a loop says over and over from filling the log, and the disk beneath it.
//
// Lines are told apart by their level, component and message together. Each is written at most
// `burst` times within `window` of its first writing; its further repeats in that window are only
// counted. Once the window has passed, the next line logged (of any kind) first brings the count,
// as the line again followed by " (repeated N times)"; a line still said after that starts a
// window of its own. So a line said in a loop for ever takes at most `burst` + 1 lines a window,
// and a count waits at most until the next line logged after its window.
//
// Holds only the lines of windows still open. Not safe across threads by itself: the log holds
// it under its lock. Time is the caller's, so that tests can set it.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/log.h"

namespace kv::platform {

class LogRepeats {
 public:
  using Clock = std::chrono::steady_clock;

  struct Line {
    LogLevel level;
    std::string component;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  LogRepeats(int burst, Clock::duration window) : burst_(burst), window_(window) {}

  // What to write, in order, now that `line` is logged at `now` (never earlier than the time of
  // the call before): the counts of the lines whose windows have passed, then `line` itself
  // unless it is a repeat past its burst.
  std::vector<Line> admit(const Line& line, Clock::time_point now);

 private:
  struct Seen {
    Line line;
    int written = 0;
    long long counted = 0;
  };

  const int burst_;
  const Clock::duration window_;
  std::unordered_map<std::string, Seen> seen_;
  // The open windows, the oldest first: when each opened, and its line's key.
  std::deque<std::pair<Clock::time_point, std::string>> windows_;
};

}  // namespace kv::platform
