// Launches of a real program with the crash reporter, in a private home, against the loopback
// stand-in: one launch crashes, the next hands the report to the transport, which uploads it.

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/tests/crash_child.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HelperChild;
using testing::LogStandIn;
using testing::outputOf;
using testing::TempDir;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
    const std::string base = standin_.baseURL();
    const std::string origin = base.substr(0, base.size() - ("/t/" + standin_.tenant()).size());
    const std::string host = origin.substr(std::string("https://").size());
    setenv("QUENDA_LOG_UPLOAD_URL", base);
    setenv("QUENDA_SETTINGS_URL", base);
    setenv("QUENDA_CA_FILE", standin_.caFile());
    setenv("QUENDA_INSTALLATIONS_URL", testing::StandIn::shared().installationsBaseURL(standin_.tenant()));
    setenv("KV_CRASHNEST_SETTINGS_HOST", host + "/crashnest/t/" + standin_.tenant());
    setenv("KESTRELVANE_SECRET_BACKEND", "file");
    setenv("KESTRELVANE_DATA_DIR", (home_.path() / "data").string());
  }
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }
  void setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

  fs::path reports() const {
    return home_.path() / ".cache/com.crashnest.data/dev.kestrelvane.launch-helper/v5/reports";
  }
  std::vector<std::string> entries(const std::string& state) const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(reports() / state, error)) out.push_back(entry.path().filename());
    return out;
  }

  // A launch that crashes with SIGSEGV once the reporter is set up.
  void crashingLaunch(const std::string& mode = "crash") {
    HelperChild child(KV_CRASHNEST_LAUNCH_HELPER, {mode}, home_.path());
    const int status = child.wait(60);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }

  // The uploads of crash reports (log source 1206) the stand-in received, in order, with their
  // status.
  std::vector<json> crashUploads() const {
    std::vector<json> out;
    for (const json& upload : standin_.uploads()) {
      if (!upload.contains("batch")) continue;
      for (const json& request : upload["batch"].value("1", json::array())) {
        if (request.value("2", json::array()) == json::array({1206})) out.push_back(upload);
      }
    }
    return out;
  }
  bool waitForCrashUploads(std::size_t count, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (crashUploads().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // A launch that hands the earlier reports over and lives until the stand-in has `uploads`
  // crash-report uploads.
  void sendingLaunch(std::size_t uploads) {
    HelperChild child(KV_CRASHNEST_LAUNCH_HELPER, {"send"}, home_.path());
    EXPECT_EQ(child.readLine(90), std::optional<std::string>("handled"));
    EXPECT_TRUE(waitForCrashUploads(uploads));
    child.kill(SIGTERM);
    child.wait();
  }

  LogStandIn standin_;
  TempDir home_;
  std::vector<std::string> set_;
};

TEST_F(LaunchTest, ACrashIsSentByTheNextLaunchWithItsRecordFiles) {
  ASSERT_NO_FATAL_FAILURE(crashingLaunch());
  const std::vector<std::string> crashed = entries("active");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_TRUE(fs::exists(reports() / "active" / crashed[0] / "signal.qcrrecord"));

  ASSERT_NO_FATAL_FAILURE(sendingLaunch(1));
  const std::vector<json> uploads = crashUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["target"], "csh");
  const json& event = uploads[0]["batch"]["1"][0]["3"][0];
  const json& payload = event["payload"];

  // The files of the report, in case-insensitive name order; the symbolicated side file names
  // the function that crashed.
  std::vector<std::string> names;
  std::string symbolicated;
  for (const json& file : payload["10"][0]["1"]) {
    names.push_back(file["1"][0]);
    if (file["1"][0] == "signal.qcrrecord.symbolicated") {
      const std::optional<Bytes> bytes = platform::base64Decode(file["2"][0].get<std::string>());
      ASSERT_TRUE(bytes);
      symbolicated.assign(bytes->begin(), bytes->end());
    }
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end(), [](std::string a, std::string b) {
    for (auto* s : {&a, &b}) std::transform(s->begin(), s->end(), s->begin(), ::tolower);
    return a < b;
  });
  EXPECT_EQ(names, sorted);
  for (const char* expected : {"metadata.qcrrecord", "signal.qcrrecord", "signal.qcrrecord.symbolicated",
                               "binary_images.qcrrecord"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_NE(symbolicated.find("kv_launch_helper_crashing_function"), std::string::npos) << symbolicated.substr(0, 400);

  // protoc, knowing nothing of the message, reads the Part's fields from the payload.
  const std::optional<Bytes> raw = platform::base64Decode(event["6"][0].get<std::string>());
  ASSERT_TRUE(raw);
  const fs::path raw_file = home_.path() / "payload.bin";
  std::ofstream(raw_file, std::ios::binary).write(reinterpret_cast<const char*>(raw->data()), raw->size());
  const std::string text = outputOf(std::string(KV_PROTOC) + " --decode_raw < " + raw_file.string());
  for (const char* expected : {"\n3: \"1:123456789012:ios:0a1b2c3d4e5f6a7b\"", "\n4: 5\n", "\n6: \"77\"", "\n7: \"3.1\"",
                               "\n10 {"}) {
    EXPECT_NE(("\n" + text).find(expected), std::string::npos) << expected;
  }
  // Identifiers made at random: protoc shows one as a nested message when its bytes happen to
  // read as one (about one run in seventy for a hex session identifier).
  for (const char* field : {"1", "5", "16", "17", "19"}) {
    const std::string top = "\n" + text, number = std::string("\n") + field;
    EXPECT_TRUE(top.find(number + ": \"") != std::string::npos || top.find(number + " {") != std::string::npos)
        << "field " << field << " in\n" << text;
  }
  // The installation identity came from the installations back end.
  EXPECT_NE(payload["16"][0].get<std::string>(), "");
  EXPECT_NE(payload["19"][0].get<std::string>(), "");

  // Sent and gone: nothing left in processing or prepared; active holds the second launch only.
  EXPECT_TRUE(entries("processing").empty());
  EXPECT_TRUE(entries("prepared").empty());
  const std::vector<std::string> active = entries("active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_NE(active[0], crashed[0]);
}

// The back end refuses the first upload: the event stays in the transport's store, and the
// next launch uploads it.
TEST_F(LaunchTest, AReportRefusedByTheBackEndIsUploadedByTheLaunchAfter) {
  ASSERT_NO_FATAL_FAILURE(crashingLaunch());
  standin_.script({{"path", "upload"}, {"status", 503}, {"times", 1}});
  ASSERT_NO_FATAL_FAILURE(sendingLaunch(1));
  ASSERT_NO_FATAL_FAILURE(sendingLaunch(2));
  const std::vector<json> uploads = crashUploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["batch"]["1"][0]["3"][0]["6"], uploads[1]["batch"]["1"][0]["3"][0]["6"]);
}

// A launch that dies as soon as the reporter returns from its set-up still leaves a report with
// an identity, which the next launch sends or prunes: such directories never pile up.
TEST_F(LaunchTest, LaunchesThatDieDuringSetUpLeaveNothingBehind) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(crashingLaunch("crash-at-once"));
  for (const std::string& id : entries("active")) {
    std::ifstream metadata(reports() / "active" / id / "metadata.qcrrecord");
    std::string first;
    std::getline(metadata, first);
    EXPECT_NE(first.find("\"session_id\":\"" + id + "\""), std::string::npos) << first;
  }
  HelperChild child(KV_CRASHNEST_LAUNCH_HELPER, {"send"}, home_.path());
  EXPECT_EQ(child.readLine(90), std::optional<std::string>("handled"));
  // Reports that were recorded are removed from prepared once the transport stored them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!entries("prepared").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  child.kill(SIGTERM);
  child.wait();
  EXPECT_EQ(entries("active").size(), 1u);
  EXPECT_TRUE(entries("prepared").empty());
}

// The report folders are not trusted. A start over folders holding every kind of bad entry
// starts, sends the one real report without the bad files, and removes what cannot be a report.
TEST_F(LaunchTest, AStartOverBadReportFilesSendsTheRealReportAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(crashingLaunch());
  const std::vector<std::string> crashed = entries("active");
  ASSERT_EQ(crashed.size(), 1u);
  const fs::path report = reports() / "active" / crashed[0];
  const fs::path secret = home_.path() / "secret.txt";
  std::ofstream(secret) << "{\"secret\":\"do-not-send-7f3a\"}\n";
  // A second, well-formed report outside the folders, reached only through links.
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::copy(report, elsewhere, fs::copy_options::recursive);

  // Inside the real report: a record that is a folder, an oversized one, links to a device and
  // to a file, foreign bytes and a record cut short.
  fs::create_directory(report / "errors_a.qcrrecord");
  { std::ofstream big(report / "oversized.qcrrecord"); }
  fs::resize_file(report / "oversized.qcrrecord", 200u << 20);
  fs::create_symlink("/dev/zero", report / "zero.qcrrecord");
  fs::create_symlink(secret, report / "linked.qcrrecord");
  {
    std::ofstream foreign(report / "foreign.qcrrecord", std::ios::binary);
    for (int i = 0; i < 4096; ++i) foreign.put(static_cast<char>((i * 197 + 13) & 0xff));
  }
  std::ofstream(report / "truncated.qcrrecord") << "{\"kept\":1}\n{\"cut\":";
  // Beside it: a link to a report, a stray file, a folder whose metadata is a folder, one whose
  // metadata is a link to a real one, and the same bad entries in processing and prepared.
  fs::create_directory_symlink(elsewhere, reports() / "active" / "linked-report");
  std::ofstream(reports() / "active" / "stray") << "x";
  fs::create_directories(reports() / "active" / "metadata-folder" / "metadata.qcrrecord");
  fs::create_directory(reports() / "active" / "metadata-link");
  fs::create_symlink(elsewhere / "metadata.qcrrecord", reports() / "active" / "metadata-link" / "metadata.qcrrecord");
  fs::copy(elsewhere / "signal.qcrrecord", reports() / "active" / "metadata-link" / "signal.qcrrecord");
  fs::create_directory_symlink(elsewhere, reports() / "processing" / "linked-report");
  std::ofstream(reports() / "prepared" / "stray") << "x";

  ASSERT_NO_FATAL_FAILURE(sendingLaunch(1));
  // Anything else would have been sent with the first upload's batch or just after it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<json> uploads = crashUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::optional<Bytes> sent = platform::base64Decode(uploads[0]["batch"]["1"][0]["3"][0]["6"][0].get<std::string>());
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::string(sent->begin(), sent->end()).find("do-not-send-7f3a"), std::string::npos);
  const std::map<std::string, std::string> files = LogStandIn::reportFilesOf(uploads[0]["batch"]["1"][0]);
  for (const char* name : {"metadata.qcrrecord", "signal.qcrrecord", "binary_images.qcrrecord", "truncated.qcrrecord"}) {
    EXPECT_TRUE(files.count(name)) << name;
  }
  for (const char* name : {"errors_a.qcrrecord", "oversized.qcrrecord", "zero.qcrrecord", "linked.qcrrecord",
                           "foreign.qcrrecord"}) {
    EXPECT_FALSE(files.count(name)) << name;
  }
  EXPECT_EQ(files.at("truncated.qcrrecord"), "{\"kept\":1}\n");

  // What could not be a report is gone; what the links named is untouched.
  const std::vector<std::string> active = entries("active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_NE(active[0], crashed[0]);
  EXPECT_TRUE(entries("processing").empty());
  EXPECT_TRUE(entries("prepared").empty());
  EXPECT_TRUE(fs::exists(elsewhere / "metadata.qcrrecord"));
  EXPECT_TRUE(fs::exists(secret));
}

// Folders that never got an identity (a kill between the folder's creation and its metadata, a
// full disk leaving zero-byte files) are removed by the next start.
TEST_F(LaunchTest, ReportFoldersWithoutAnIdentityAreRemovedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(crashingLaunch());
  fs::create_directories(reports() / "active" / "0123456789abcdef0123456789abcdef");
  const fs::path zero = reports() / "active" / "fedcba9876543210fedcba9876543210";
  fs::create_directories(zero);
  for (const char* name : {"metadata.qcrrecord", "signal.qcrrecord", "binary_images.qcrrecord"}) {
    std::ofstream(zero / name);
  }
  ASSERT_NO_FATAL_FAILURE(sendingLaunch(1));
  const std::vector<std::string> active = entries("active");
  EXPECT_EQ(active.size(), 1u) << ::testing::PrintToString(active);
}

}  // namespace
}  // namespace kv::quenda
