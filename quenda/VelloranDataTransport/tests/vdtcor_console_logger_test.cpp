// The transport's logger and its non-fatal assertions.

#include <gtest/gtest.h>

#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_assert.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "testing/log_capture.h"

namespace kv::quenda {
namespace {

using testing::ConsoleCapture;

// Codes print as six zero-padded digits after "I-VDTCOR"; 1006 and 1007 are the codes that the
// general-error and assert-report lines below carry.
TEST(VDTCORConsoleLogger, MessageCodesArePaddedToSixDigits) {
  struct Row {
    long code;
    const char* text;
  };
  for (const Row& row : {Row{0, "I-VDTCOR000000"}, Row{4, "I-VDTCOR000004"}, Row{1006, "I-VDTCOR001006"},
                         Row{1007, "I-VDTCOR001007"}}) {
    EXPECT_EQ(VDTCORMessageCodeEnumToString(row.code), row.text);
  }
}

TEST(VDTCORConsoleLogger, DebugMessagesAreDroppedAtTheDefaultLevel) {
  ConsoleCapture capture;
  // The errors-only default level is required here, so both the debug and the warning line are
  // filtered before reaching the capture.
  ASSERT_EQ(VDTCORMinimumLoggingLevel(), kVDTCORLoggingLevelErrors);
  VDTCORLogDebug("a debug line {}", 1);
  VDTCORLogWarning(kVDTCORMCWReachabilityFailed, "a warning");
  EXPECT_TRUE(capture.lines().empty());
}

TEST(VDTCORConsoleLogger, AnErrorCarriesServiceTagAndCode) {
  ConsoleCapture capture;
  // The "{}" is filled from the trailing argument; the captured line gets the service tag and code
  // 1006 and no trailing newline.
  VDTCORLogError(kVDTCORMCEGeneralError, "Failed to upload target: {} - could not find corresponding storage instance.",
                 1002);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "[VelloranDataTransport][I-VDTCOR001006] Failed to upload target: 1002 - could not find corresponding "
            "storage instance.");
}

// Without a ConsoleCapture, lines reach the program's log with a level prefix, the component name
// and a trailing newline.
TEST(VDTCORConsoleLogger, WithoutACaptureLinesGoToTheProgramsLogUnderTheTransportsComponent) {
  test_support::LogCapture log;
  VDTCORLogError(kVDTCORMCEGeneralError, "Failed to upload target: {}", 1002);
  VDTCORSetMinimumLoggingLevel(kVDTCORLoggingLevelWarnings);
  VDTCORLogWarning(kVDTCORMCWFileReadError, "Error enumerating content size");
  // Stays out even at the warnings level.
  VDTCORLogDebug("below the level");
  // Restores the default level so later tests see errors-only filtering.
  VDTCORSetMinimumLoggingLevel(kVDTCORLoggingLevelErrors);
  VDTCORLogAssert(true, "store.cpp", 7, "boom");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "kestrelvane[error] VelloranDataTransport: [I-VDTCOR001006] Failed to upload target: 1002\n",
                             "kestrelvane[warning] VelloranDataTransport: [I-VDTCOR000006] Error enumerating content "
                             "size\n",
                             "kestrelvane[error] VelloranDataTransport: [I-VDTCOR001007] (store.cpp:7) : boom\n"}));
}

TEST(VDTCORAssert, AFailedCheckWritesOneLineWithFileAndLineAndContinues) {
  ConsoleCapture capture;
  bool continued = false;
  // VDTCORAssert hands back the condition instead of stopping, so code after a failed check still
  // runs.
  const bool held = VDTCORAssert(1 + 1 == 3, "A target cannot be negative or 0");
  continued = true;
  EXPECT_FALSE(held);
  EXPECT_TRUE(continued);
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  EXPECT_EQ(line.rfind("[VelloranDataTransport][I-VDTCOR001006] (", 0), 0u) << line;
  // The report names this test's own source file, the place where the check was written.
  EXPECT_NE(line.find("vdtcor_console_logger_test.cpp:"), std::string::npos) << line;
  EXPECT_NE(line.find(") : A target cannot be negative or 0"), std::string::npos) << line;
}

TEST(VDTCORAssert, AHeldCheckWritesNothing) {
  ConsoleCapture capture;
  EXPECT_TRUE(VDTCORAssert(true, "never"));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(VDTCORAssert, TheHelpersBlockRunsInsteadOfTheReport) {
  ConsoleCapture capture;
  int ran = 0;
  // While a block is set, a failed check runs it instead of writing a report; clearing it
  // afterwards lets later checks report again.
  VDTCORAssertHelper::setAssertionBlock([&ran] { ++ran; });
  (void)VDTCORAssert(false, "You can't send a nil event");
  VDTCORAssertHelper::setAssertionBlock(nullptr);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(VDTCORConsoleLogger, AFatalAssertionReportUsesCode1007) {
  ConsoleCapture capture;
  // A null file name prints as "<Unknown File>".
  VDTCORLogAssert(true, nullptr, 12, "boom");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "[VelloranDataTransport][I-VDTCOR001007] (<Unknown File>:12) : boom");
}

}  // namespace
}  // namespace kv::quenda
