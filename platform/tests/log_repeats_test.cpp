/*
 * Checks LogRepeats, which decides which log lines to write from each line and the time it is
 * said. Lines alike in level, component and message are written up to a limit per window and then
 * counted. The count is written later as the message plus " (repeated N time(s))", once the window
 * has closed and another line arrives. A table of cases runs through `written`, which feeds each
 * line at its offset from a zero time point into a fresh three-per-second filter. A minute-long
 * loop then checks that the output stays small and that the counts add up to every line said.
 */
#include "platform/log_repeats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::platform {
namespace {

using std::chrono::milliseconds;

// One input line and the milliseconds after the start at which it is said.
struct Said {
  int at_ms;
  LogRepeats::Line line;
};

// Builds a warning-level line, under "qt" unless another component is given.
LogRepeats::Line warning(std::string message, std::string component = "qt") {
  return {LogLevel::Warning, std::move(component), std::move(message)};
}

// What three-a-second keeps of a series of lines, each said at its time.
std::vector<LogRepeats::Line> written(const std::vector<Said>& said) {
  // At most three alike lines per 1000 ms window.
  LogRepeats repeats(3, milliseconds(1000));
  const LogRepeats::Clock::time_point start{};
  std::vector<LogRepeats::Line> out;
  for (const Said& s : said) {
    // One admit can return several lines: counts of windows that have closed, then the line itself
    // if it is still written. In "one counted", the call at 1003 returns the count for the loop
    // and then "next".
    for (auto& line : repeats.admit(s.line, start + milliseconds(s.at_ms))) out.push_back(std::move(line));
  }
  return out;
}

// Lines are compared as text so a failure prints readably; the level is not part of that text.
std::string describe(const std::vector<LogRepeats::Line>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.component + ": " + line.message + "\n";
  return text;
}

TEST(LogRepeats, ALineIsWrittenAFewTimesAWindowThenCounted) {
  const auto loop = warning("possible QQuickItem::polish() loop");
  struct Case {
    const char* name;
    std::vector<Said> said;
    std::vector<LogRepeats::Line> expected;
  };
  // The window runs from its first line for 1000 ms, and a line at exactly 1000 ms falls outside
  // it. In the last case, a's window opens at 0 and b's at 400. So "c" at 1399 first brings a's
  // count, and "c" at 1400 first brings b's count of 2.
  const std::vector<Case> cases = {
      {"three in a window: all written, nothing counted",
       {{0, loop}, {10, loop}, {999, loop}, {1500, warning("next")}},
       {loop, loop, loop, warning("next")}},
      {"past three: counted, the count brought by the next line after the window",
       {{0, loop}, {1, loop}, {2, loop}, {3, loop}, {4, loop}, {500, warning("next")}, {1000, warning("later")}},
       {loop, loop, loop, warning("next"), warning("possible QQuickItem::polish() loop (repeated 2 times)"),
        warning("later")}},
      {"one counted",
       {{0, loop}, {1, loop}, {2, loop}, {3, loop}, {1003, warning("next")}},
       {loop, loop, loop, warning("possible QQuickItem::polish() loop (repeated 1 time)"), warning("next")}},
      {"still said after its window: the count, then a window of its own",
       {{0, loop}, {1, loop}, {2, loop}, {3, loop}, {1000, loop}, {1001, loop}},
       {loop, loop, loop, warning("possible QQuickItem::polish() loop (repeated 1 time)"), loop, loop}},
      {"another component, level or message is another line",
       {{0, loop}, {0, loop}, {0, loop}, {0, warning("possible QQuickItem::polish() loop", "glib")},
        {0, {LogLevel::Error, "qt", "possible QQuickItem::polish() loop"}}, {0, warning("possible QQuickItem::polish() loop!")}},
       {loop, loop, loop, warning("possible QQuickItem::polish() loop", "glib"),
        {LogLevel::Error, "qt", "possible QQuickItem::polish() loop"}, warning("possible QQuickItem::polish() loop!")}},
      {"windows counted in the order they opened",
       {{0, warning("a")}, {0, warning("a")}, {0, warning("a")}, {0, warning("a")}, {400, warning("b")},
        {400, warning("b")}, {400, warning("b")}, {400, warning("b")}, {400, warning("b")}, {1399, warning("c")},
        {1400, warning("c")}},
       {warning("a"), warning("a"), warning("a"), warning("b"), warning("b"), warning("b"), warning("a (repeated 1 time)"),
        warning("c"), warning("b (repeated 2 times)"), warning("c")}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(written(c.said)), describe(c.expected)) << c.name;
}

// A warning said every 0.1 ms for a minute, as a layout loop says it: a handful of lines each
// second, and the counts add up to every time it was said.
TEST(LogRepeats, ALoopForAMinuteTakesAFewLinesASecondAndIsCountedWhole) {
  LogRepeats repeats(3, milliseconds(1000));
  const LogRepeats::Clock::time_point start{};
  const auto loop = warning("possible QQuickItem::polish() loop");
  long long said = 0, accounted = 0;
  size_t lines = 0;
  const auto take = [&](const std::vector<LogRepeats::Line>& out) {
    for (const auto& line : out) {
      ++lines;
      if (line == loop) {
        ++accounted;
      } else if (const auto at = line.message.find(" (repeated "); at != std::string::npos) {
        // The offset 11 skips " (repeated " so that stoll reads the count, stopping at the space
        // after it.
        accounted += std::stoll(line.message.substr(at + 11));
      }
    }
  };
  // 600000 steps of 0.1 ms cover 60 s.
  for (long long tenth_ms = 0; tenth_ms < 600000; ++tenth_ms, ++said) {
    take(repeats.admit(loop, start + std::chrono::microseconds(tenth_ms * 100)));
  }
  // A line after the last window closes it, so that window's count is written too.
  take(repeats.admit(warning("stopped"), start + std::chrono::seconds(61)));
  // Each of 60 windows yields three lines plus one count line, and "stopped" is one more.
  EXPECT_LE(lines, 60u * 4 + 1);
  EXPECT_EQ(accounted, said);
}

}  // namespace
}  // namespace kv::platform
