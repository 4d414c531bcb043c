// The host program's own crashes: kestrelvane --headless, with the reporting options file among
// its resources and the usage-statistics opt-in set, is made to crash by its test hook; its next
// start sends the crash report through the event transport to the stand-in's log back end.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/tests/host_crash_reporting.h"
#include "platform/defaults_file.h"
#include "platform/encoding.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/core/plist_reader.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/tests/crash_child.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_server.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quenda::testing::HelperChild;
using quenda::testing::LogStandIn;

constexpr const char* kAppID = testing::kReportingAppID;

class HostCrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
    xvfb_ = test_support::XvfbServer::start();
    testing::writeReportingOptionsFile(resources());
    // The usage-statistics opt-in.
    platform::DefaultsFile(work_.path() / "config/defaults.json").set("kestrelvane.share_connection_stats", true);

    setenv("DISPLAY", xvfb_->displayName());
    setenv("QT_QPA_PLATFORM", "xcb");
    setenv("KV_RESOURCES_DIR", resources().string());
    setenv("KESTRELVANE_CONFIG_DIR", (work_.path() / "config").string());
    setenv("KESTRELVANE_DATA_DIR", (work_.path() / "data").string());
    setenv("KESTRELVANE_SECRET_BACKEND", "file");
    // The URL hand-over socket lives in the runtime folder.
    setenv("XDG_RUNTIME_DIR", test_support::privateRuntimeDir(work_.path()).string());
    setenv("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
    setenv("KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9");
    setenv("KV_IDENTITY_TOOLKIT_URL", "https://127.0.0.1:9/");
    setenv("KV_SECURE_TOKEN_URL", "https://127.0.0.1:9/");
    setenv("KV_STUN_SERVERS", "127.0.0.1:9");
    setenv("KV_UPDATE_FEED_URL", "none");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (work_.path() / "no_bus").string());
    for (const auto& [name, value] : testing::reportingEnvironment(standin_)) setenv(name, value);
  }
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }
  void setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  fs::path resources() const { return work_.path() / "resources"; }
  fs::path home() const { return work_.path() / "home"; }
  fs::path reports() const { return home() / ".cache/com.crashnest.data/dev.kestrelvane.host/v5/reports"; }

  std::vector<json> crashUploads() const { return standin_.crashReportRequests(); }

  // Sets the usage-statistics opt-in in the host's defaults file (nothing: removes it).
  void setOptIn(std::optional<bool> on) {
    platform::DefaultsFile defaults(work_.path() / "config/defaults.json");
    if (on) {
      defaults.set("kestrelvane.share_connection_stats", *on);
    } else {
      defaults.remove("kestrelvane.share_connection_stats");
    }
  }

  // The report folders in active (with a signal record when `crashed_only`).
  std::vector<std::string> activeReports(bool crashed_only) const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(reports() / "active", error)) {
      if (!crashed_only || fs::exists(entry.path() / "signal.qcrrecord")) out.push_back(entry.path().filename());
    }
    return out;
  }

  // A start of the host that crashes with SIGSEGV once its crash reporter is ready; the crashed
  // report's folder name.
  std::string crashingStart() {
    const std::vector<std::string> before = activeReports(true);
    setenv("KESTRELVANE_TEST_CRASH", "segv");
    HelperChild crashing(KV_HOST_BINARY, {"--headless"}, home());
    const int status = crashing.wait(90);
    ::unsetenv("KESTRELVANE_TEST_CRASH");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    for (const std::string& name : activeReports(true)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return name;
    }
    ADD_FAILURE() << "no crash report was written";
    return {};
  }

  // The app-quality session events (target 1001) waiting in the event transport's store, loose or
  // taken into a batch.
  std::size_t sessionEventsWaiting() const {
    const fs::path store = home() / ".cache/velloran-sdks-events/VDTCORFlatFileStorage";
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store / "vdt_event_data/1001", error)) count += entry.is_regular_file();
    for (const auto& batch : fs::directory_iterator(store / "vdt_batch_data", error)) {
      if (batch.path().filename().string().rfind("1001-", 0) != 0) continue;
      for (const auto& entry : fs::directory_iterator(batch.path(), error)) count += entry.is_regular_file();
    }
    return count;
  }

  // Runs the host until `until` holds or `seconds` have passed, then stops it.
  void runFor(double seconds, const std::function<bool()>& until) {
    HelperChild host(KV_HOST_BINARY, {"--headless"}, home());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    host.kill(SIGTERM);
    host.wait();
  }

  // Everything the reporting stack sent to the tenant: uploads, crash-settings requests and
  // installations requests, as one line each.
  std::vector<std::string> requestsReceived() const {
    std::vector<std::string> out;
    const json logs = standin_.state();
    for (const json& upload : logs.value("uploads", json::array())) out.push_back("upload " + upload.value("path", ""));
    for (const json& request : logs.value("settings_requests", json::array())) {
      out.push_back("sessions settings " + request.value("path", ""));
    }
    for (const json& request : standin_.crashSettingsRequests()) out.push_back("crash settings " + request.value("path", ""));
    for (const json& request : quenda::testing::StandIn::shared().state(standin_.tenant()).value("requests", json::array())) {
      out.push_back("installations " + request.dump());
    }
    return out;
  }

  test_support::TempDir work_;
  std::unique_ptr<test_support::XvfbServer> xvfb_;
  LogStandIn standin_;
  std::vector<std::string> set_;
};

TEST_F(HostCrashReport, ACrashOfTheHostIsSentByItsNextStart) {
  {
    setenv("KESTRELVANE_TEST_CRASH", "segv");
    HelperChild crashing(KV_HOST_BINARY, {"--headless"}, home());
    const int status = crashing.wait(90);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    ::unsetenv("KESTRELVANE_TEST_CRASH");
  }
  std::vector<std::string> crashed;
  for (const auto& entry : fs::directory_iterator(reports() / "active")) {
    if (fs::exists(entry.path() / "signal.qcrrecord")) crashed.push_back(entry.path().filename());
  }
  ASSERT_EQ(crashed.size(), 1u);

  HelperChild host(KV_HOST_BINARY, {"--headless"}, home());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (crashUploads().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  host.kill(SIGTERM);
  host.wait();

  const std::vector<json> requests = crashUploads();
  ASSERT_EQ(requests.size(), 1u);
  const json& payload = requests[0]["3"][0]["payload"];
  EXPECT_EQ(payload["3"][0], kAppID);
  EXPECT_EQ(payload["6"][0], "0.1.0");
  // The app-quality session the crash happened in.
  EXPECT_NE(payload["17"][0].get<std::string>(), "");
  std::vector<std::string> names;
  for (const json& file : payload["10"][0]["1"]) names.push_back(file["1"][0]);
  for (const char* expected : {"metadata.qcrrecord", "signal.qcrrecord", "signal.qcrrecord.symbolicated"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_FALSE(fs::exists(reports() / "active" / crashed[0]));
  EXPECT_FALSE(fs::exists(reports() / "prepared" / crashed[0]));
}

// The opt-in was on when the host crashed and was turned off while it was stopped: the next
// start decides by the new setting and deletes the report instead of sending it.
TEST_F(HostCrashReport, AReportIsNotSentWhenTheOptInWasTurnedOffWhileTheHostWasStopped) {
  const std::string crashed = crashingStart();
  ASSERT_FALSE(crashed.empty());
  setOptIn(false);

  HelperChild host(KV_HOST_BINARY, {"--headless"}, home());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(reports() / "active" / crashed) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(reports() / "active" / crashed)) << "the unsent report was not deleted";
  // A send would have gone out well within this.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  host.kill(SIGTERM);
  host.wait();
  EXPECT_TRUE(crashUploads().empty());
  EXPECT_TRUE(standin_.uploads().empty()) << standin_.state().dump().substr(0, 2000);
}

// A first start with the opt-in off or unset sends nothing at all: no crash settings request
// (with the installation's identifier, model and versions), no installation, no upload. With the
// opt-in on, the same start does reach the back ends (the check sees traffic where there is some).
TEST_F(HostCrashReport, AFirstStartWithTheOptInOffOrUnsetSendsNothing) {
  const struct {
    const char* name;
    std::optional<bool> opt_in;
    bool sends;
  } rows[] = {{"unset", std::nullopt, false}, {"off", false, false}, {"on", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home());
    fs::remove_all(work_.path() / "data");
    setOptIn(row.opt_in);
    const std::size_t before = requestsReceived().size();
    HelperChild host(KV_HOST_BINARY, {"--headless"}, home());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (activeReports(false).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(activeReports(false).empty()) << "the crash reporter did not start";
    // The settings request of a start with collection on goes out within a second.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (requestsReceived().size() == before && std::chrono::steady_clock::now() < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    host.kill(SIGTERM);
    host.wait();
    const std::vector<std::string> received = requestsReceived();
    if (row.sends) {
      EXPECT_GT(received.size(), before);
    } else {
      EXPECT_EQ(received.size(), before) << ::testing::PrintToString(received);
    }
  }
}

// A report handed to the transport whose upload failed waits in the transport's store for
// another attempt. Turning the opt-in off while the host is stopped deletes it with the other
// unsent reports: a start with the opt-in off sends nothing, and once it is on again only the
// reports collected since then go out.
TEST_F(HostCrashReport, AReportWaitingInTheTransportIsDeletedWhenTheOptInWasTurnedOff) {
  ASSERT_FALSE(crashingStart().empty());
  standin_.script({{"path", "upload"}, {"status", 503}, {"headers", {{"Retry-After", "0"}}}, {"times", 1}});
  runFor(60, [&] { return !crashUploads().empty(); });
  ASSERT_EQ(crashUploads().size(), 1u) << "the refused attempt";
  EXPECT_TRUE(activeReports(true).empty()) << "the report is in the transport's store only";

  setOptIn(false);
  runFor(5, [] { return false; });
  EXPECT_EQ(crashUploads().size(), 1u) << "sent with the opt-in off";

  // On again, and a new crash: its report goes out, and only it.
  setOptIn(true);
  ASSERT_FALSE(crashingStart().empty());
  runFor(60, [&] { return crashUploads().size() >= 2; });
  runFor(3, [] { return false; });
  std::size_t reports_sent = 0;
  for (const json& request : crashUploads()) reports_sent += request["3"].size();
  EXPECT_EQ(reports_sent, 2u) << "the refused attempt and the new report; the deleted one came back";
}

// A session event of a run with the opt-in on waits in the transport's store (its upload was
// refused). The opt-in is turned off while the host is stopped, and the next start is slow to
// configure its reporting stack (a busy machine): however long that takes, nothing is uploaded
// before the opt-in's state is applied, and applying it deletes the waiting event.
TEST_F(HostCrashReport, ASlowStartWithTheOptInOffSendsNoSessionEventOfAnEarlierRun) {
  standin_.script({{"path", "upload"}, {"status", 503}, {"times", 50}});
  runFor(60, [&] { return sessionEventsWaiting() > 0; });
  ASSERT_GT(sessionEventsWaiting(), 0u) << "no session event was stored";

  setOptIn(false);
  setenv("KESTRELVANE_TEST_SLOW_REPORTING_SETUP", "2");
  const std::size_t uploads_before = standin_.uploads().size();
  // The transport's first attempt would come half a second after it is made; the opt-in is
  // applied two seconds after that, and its deletion ends the run.
  runFor(30, [&] { return sessionEventsWaiting() == 0; });
  EXPECT_EQ(standin_.uploads().size(), uploads_before) << standin_.state().dump().substr(0, 2000);
  EXPECT_EQ(sessionEventsWaiting(), 0u) << "the waiting session event was not deleted";
}

// A run stopped while it wrote a session event leaves the event under the writer's temporary
// name, never listed as an event. The opt-in is then turned off: the next start deletes that
// file with the events waiting there, and sends nothing.
TEST_F(HostCrashReport, ASessionEventLeftHalfWrittenByAStoppedRunIsDeletedByAStartWithTheOptInOff) {
  standin_.script({{"path", "upload"}, {"status", 503}, {"times", 50}});
  const fs::path events = home() / ".cache/velloran-sdks-events/VDTCORFlatFileStorage/vdt_event_data/1001";
  const auto written = [&] {
    std::vector<fs::path> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(events, error)) {
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') out.push_back(entry.path());
    }
    return out;
  };
  runFor(60, [&] { return !written().empty(); });
  const std::vector<fs::path> stored = written();
  ASSERT_FALSE(stored.empty()) << "no session event was stored";
  // What the atomic write leaves when its process ends before the rename.
  const fs::path unfinished = events / ("." + stored[0].filename().string() + ".tmp-q7Zk2W");
  fs::rename(stored[0], unfinished);

  setOptIn(false);
  const std::size_t uploads_before = standin_.uploads().size();
  runFor(30, [&] { return sessionEventsWaiting() == 0; });
  EXPECT_FALSE(fs::exists(unfinished)) << "the half-written session event was not deleted";
  EXPECT_EQ(sessionEventsWaiting(), 0u);
  EXPECT_EQ(standin_.uploads().size(), uploads_before) << standin_.state().dump().substr(0, 2000);
}

// Whether the main thread of process `pid` holds the termination signals back, as the host
// program does from the first line of its main. A thread that starts another holds every signal
// for a moment: a mask that holds SIGUSR1 too is not that. Nothing when the process has ended.
std::optional<bool> holdsTerminationSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const auto held = [mask](int number) { return ((mask >> (number - 1)) & 1) != 0; };
    return held(SIGTERM) && held(SIGINT) && held(SIGHUP) && !held(SIGUSR1);
  }
  return std::nullopt;
}

// The temporary files of unfinished writes anywhere under `folder`.
std::vector<std::string> unfinishedFiles(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// SIGTERM at any moment of a start, from the first moment the program can take it (its main
// holds the signal) through a start well under way: the host ends by its orderly way (exit
// status 0, never the signal's default action), and no write of its event store, where the
// start puts its session event, is left half-done.
TEST_F(HostCrashReport, ATerminationSignalAtAnyMomentOfAStartEndsItInOrder) {
  const fs::path store = home() / ".cache/velloran-sdks-events";
  const double delays[] = {0, 0, 0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.8, 1, 1.5, 2, 3, 4};
  for (const double delay : delays) {
    SCOPED_TRACE("SIGTERM " + std::to_string(delay) + " s into the start");
    HelperChild host(KV_HOST_BINARY, {"--headless"}, home());
    const auto started = std::chrono::steady_clock::now();
    std::optional<bool> holds;
    while (!(holds = holdsTerminationSignals(host.pid())).value_or(true) &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(holds.value_or(false)) << "the program does not hold SIGTERM from its start";
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    host.kill(SIGTERM);
    const int status = host.wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
    EXPECT_EQ(unfinishedFiles(store), std::vector<std::string>{});
  }
  // The starts did write: their session events went out, or wait in the store.
  EXPECT_TRUE(!standin_.uploads().empty() || sessionEventsWaiting() > 0) << standin_.state().dump().substr(0, 2000);
}

// A start without a way to the log back end hands the crash report to the transport, which
// keeps it in its store. The next start sends it soon after it has checked the opt-in, as it
// sends new reports: a start of a few seconds delivers it.
TEST_F(HostCrashReport, AReportWaitingInTheTransportGoesOutSoonAfterTheNextStart) {
  const std::string crashed = crashingStart();
  ASSERT_FALSE(crashed.empty());
  {
    // Offline: the upload address answers nothing (a closed loopback port).
    const char* upload = std::getenv("QUENDA_LOG_UPLOAD_URL");
    const std::string online = upload != nullptr ? upload : "";
    setenv("QUENDA_LOG_UPLOAD_URL", "https://127.0.0.1:9/offline");
    runFor(60, [&] {
      return !fs::exists(reports() / "active" / crashed) && !fs::exists(reports() / "processing" / crashed) &&
             !fs::exists(reports() / "prepared" / crashed);
    });
    setenv("QUENDA_LOG_UPLOAD_URL", online);
  }
  ASSERT_FALSE(fs::exists(reports() / "prepared" / crashed)) << "the report was not handed to the transport";
  ASSERT_TRUE(crashUploads().empty());

  runFor(10, [&] { return !crashUploads().empty(); });
  EXPECT_EQ(crashUploads().size(), 1u) << "not delivered by a ten-second start";
}

}  // namespace
}  // namespace kv::shell
