// The crash-time writers in a real crashing or killed child process.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/tests/crash_child.h"
#include "quenda/crashnest/tests/sdk_log_table.h"

namespace kv::quenda {
namespace {

std::string contentsOf(const std::filesystem::path& path) { return platform::readWholeFile(path).bytes; }

TEST(CrashChild, AKilledWriterLeavesExactlyTheCompleteSections) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  const auto record = home.path() / "log_a.qcrrecord";
  testing::HelperChild child({"record-sections", record.string()}, home.path());
  ASSERT_EQ(child.readLine(), "ready");
  child.kill(SIGKILL);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const std::string text = contentsOf(record);
  EXPECT_NE(text.back(), '\n') << "the fourth section should be cut short: " << text;
  const auto sections = QCRFileReadSections(record.string(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 3u) << text;
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*sections)[i]["log"]["msg"], QCRFileHexEncodeString("line"));
    EXPECT_EQ((*sections)[i]["log"]["time"], i + 1);
  }
}

TEST(CrashChild, TheSignalHandlerWritesTheSDKLogAndARecord) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  testing::TempDir home;
  const auto report = home.path() / "report";
  std::filesystem::create_directories(report);
  testing::HelperChild child({"crash-in-handler", report.string()}, home.path());
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  EXPECT_EQ(contentsOf(report / "sdk.log"), testing::kSDKLogTableExpected);

  const auto sections = QCRFileReadSections((report / "signal.qcrrecord").string(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 2u) << contentsOf(report / "signal.qcrrecord");
  const auto& signal = (*sections)[0]["signal"];
  EXPECT_EQ(signal["number"], SIGSEGV);
  EXPECT_EQ(signal["code"], SEGV_MAPERR);
  EXPECT_EQ(signal["address"], 64);
  EXPECT_EQ(signal["name"], "SIGSEGV");
  EXPECT_EQ(signal["low_read"], false);
  EXPECT_GT(signal["time"].get<std::uint64_t>(), 1700000000u);
  EXPECT_EQ((*sections)[1]["thread_names"], nlohmann::json({"main", "say \"hi\"\\\n\x01"}));
}

}  // namespace
}  // namespace kv::quenda
