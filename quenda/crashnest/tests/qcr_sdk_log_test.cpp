/*
 * Tests the crash reporter's SDK file log. Each test points the global qcrContext at its own
 * read-only and writable contexts, with the log path in a temporary directory. The tests then
 * check the threshold filter, the formatted table, appending with one opened descriptor, and
 * silence when the context, path or directory is missing. TearDown resets the global context and
 * closes any descriptor the logger opened.
 */
#include "quenda/crashnest/qcr_sdk_log.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/tests/sdk_log_table.h"

namespace kv::quenda {
namespace {

std::string contentsOf(const std::filesystem::path& path) { return platform::readWholeFile(path).bytes; }

// A context of our own for each test, pointing the log into a temporary directory.
class SDKLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The read-only context stores only path_.c_str(), so path_ is a member that must outlive
    // every logging call of the test.
    path_ = (dir_.path() / "sdk.log").string();
    readonly_.logPath = path_.c_str();
    qcrContext.readonly = &readonly_;
    qcrContext.writable = &writable_;
  }
  void TearDown() override {
    // Resetting qcrContext first keeps later tests from logging through pointers into this fixture
    // after it is destroyed.
    qcrContext = QCRContext{};
    if (writable_.logFd >= 0) ::close(writable_.logFd);
  }

  testing::TempDir dir_;
  std::string path_;
  QCRReadOnlyContext readonly_;
  QCRWritableContext writable_;
};

TEST_F(SDKLog, WritesTheFormatTable) {
  writable_.logLevel = testing::kSDKLogTableThreshold;
  testing::writeSDKLogTable();
  EXPECT_EQ(contentsOf(path_), testing::kSDKLogTableExpected);
}

TEST_F(SDKLog, DropsMessagesBelowTheThreshold) {
  writable_.logLevel = kQCRSDKLogLevelWarn;
  QCRSDKLogInfo("not written %d\n", 1);
  EXPECT_FALSE(std::filesystem::exists(path_));
  QCRSDKLogWarn("written %s\n", "once");
  const std::string text = contentsOf(path_);
  EXPECT_EQ(text.rfind("WARN  [TestBody:", 0), 0u) << text;
  EXPECT_NE(text.find("] written once\n"), std::string::npos) << text;
}

TEST_F(SDKLog, AppendsToAnExistingLogAndOpensItOnce) {
  { std::ofstream(path_) << "earlier\n"; }
  QCRSDKFileLog(kQCRSDKLogLevelError, "a\n");
  // The descriptor opened by the first write is kept in the writable context; the second write
  // must reuse it rather than open the file again.
  const int fd = writable_.logFd;
  QCRSDKFileLog(kQCRSDKLogLevelError, "b\n");
  EXPECT_EQ(writable_.logFd, fd);
  EXPECT_EQ(contentsOf(path_), "earlier\na\nb\n");
}

TEST_F(SDKLog, WritesNothingWithoutAContextOrPath) {
  qcrContext.writable = nullptr;
  QCRSDKFileLog(kQCRSDKLogLevelError, "x\n");
  qcrContext.writable = &writable_;
  readonly_.logPath = nullptr;
  QCRSDKFileLog(kQCRSDKLogLevelError, "x\n");
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The fixture's context starts at -1, and neither call, one without a writable context and one
  // without a path, opened anything.
  EXPECT_EQ(writable_.logFd, -1);
}

TEST_F(SDKLog, AnUnopenableLogStaysSilent) {
  const std::string bad = (dir_.path() / "missing-directory" / "sdk.log").string();
  readonly_.logPath = bad.c_str();
  QCRSDKFileLog(kQCRSDKLogLevelError, "x\n");
  QCRSDKFileLog(kQCRSDKLogLevelError, "y\n");
  // Both writes fail to open a file in a missing directory; the descriptor stays negative and
  // nothing else is expected to happen.
  EXPECT_LT(writable_.logFd, 0);
}

TEST(QCRLogBridge, WritesUnderTheCrashnestServiceAndCode) {
  testing::TestHost host;
  QCRErrorLog("bridge {}", 7);
  QCRDebugLog("debug is below the default level");
  // Errors pass through the host logger under the service tag and code shown; debug lines fall
  // below its default level.
  EXPECT_TRUE(host.log().contains("[QuendaCrashnest][I-QCR000000] bridge 7")) << host.log().allText();
  EXPECT_FALSE(host.log().contains("debug is below")) << host.log().allText();
}

}  // namespace
}  // namespace kv::quenda
