/*
 * Checks the log's line format through a test sink: one line "kestrelvane[level] component:
 * text\n" per message, with each {} filled in order. It also checks that debug messages are
 * dropped at the default level and that currentExceptionText names the exception being handled.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

// Function-local static so the sink lambda, which captures nothing, and the assertions reach the
// same lines; SetUp clears it before each test.
std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured().clear();
    setLogSinkForTesting([](LogLevel, std::string_view line) { captured().emplace_back(line); });
  }
  void TearDown() override { setLogSinkForTesting(nullptr); }
};

TEST_F(LogTest, OneLinePerMessageWithLevelAndComponent) {
  logWarning("peer", "ICE went {} after {} s", "failed", 3);
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(captured()[0], "kestrelvane[warning] peer: ICE went failed after 3 s\n");
}

TEST_F(LogTest, DebugIsBelowTheDefaultLevel) {
  logDebug("peer", "noise");
  logInfo("peer", "kept");
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_NE(captured()[0].find("kept"), std::string::npos);
}

TEST_F(LogTest, CaughtExceptionIsNamed) {
  const auto text = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return currentExceptionText();
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(text([] { throw std::runtime_error("socket closed"); }), "socket closed");
  // A std::exception gives its what() text; a thrown value of another type gives the fixed
  // "unknown exception".
  EXPECT_EQ(text([] { throw 42; }), "unknown exception");
}

}  // namespace
}  // namespace kv::platform
