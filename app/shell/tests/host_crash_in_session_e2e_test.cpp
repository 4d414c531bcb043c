// The whole system in the field: kestrelvane --headless, with the reporting options file among
// its resources and the usage-statistics opt-in on, hosts a live session that the real viewer
// program streams on a private Xvfb, and dies of a signal in the middle of it. Its next start
// delivers the report, symbolicated, to the stand-in's log back end; that start dies later too,
// and the start after it delivers the second report.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/tests/host_crash_reporting.h"
#include "app/shell/tests/host_process.h"
#include "platform/defaults_file.h"
#include "platform/json_text.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quenda::testing::LogStandIn;
using test_support::spinUntil;
using test_support::XvfbServer;

class HostCrashInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    xvfb_ = XvfbServer::start({1280, 720, {}});
    painter_ = std::make_unique<test_support::X11TestClient>(xvfb_->displayName());
    picture_ = painter_->createWindow(40, 40, 400, 200, 0x20C020);
    painter_->sync();
    writeReportingOptionsFile(resources());
    platform::DefaultsFile(work_.path() / "config/defaults.json").set("kestrelvane.share_connection_stats", true);
  }

  void TearDown() override {
    viewer_.reset();
    host_.reset();
    painter_.reset();
  }

  fs::path resources() const { return work_.path() / "resources"; }
  fs::path home() const { return work_.path() / "home"; }
  fs::path reports() const { return home() / ".cache/com.crashnest.data/dev.kestrelvane.host/v5/reports"; }

  // A start of the host, hosting at once, its reports going to the stand-in.
  void startHost() {
    QProcessEnvironment environment = hostProcessEnvironment(xvfb_->displayName(), work_.path());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HOME", QString::fromStdString(home().string()));
    environment.remove("XDG_CACHE_HOME");
    environment.remove("XDG_CONFIG_HOME");
    environment.insert("KV_RESOURCES_DIR", QString::fromStdString(resources().string()));
    environment.insert("KV_UPDATE_FEED_URL", "none");
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString("unix:path=" + (work_.path() / "no_bus").string()));
    for (const auto& [name, value] : reportingEnvironment(standin_)) {
      environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    host_ = std::make_unique<LineProcess>();
    // No core file from the crashes this test causes.
    host_->process().setChildProcessModifier([] {
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
    });
    ASSERT_NO_FATAL_FAILURE(host_->start(KV_HOST_BINARY, {"--headless"}, environment));
    ASSERT_TRUE(spinUntil([&] { return host_->line("invitation: ").has_value(); }, 60)) << host_->all();
  }

  // The viewer program pairs with the host (which approves it) and streams its screen.
  void streamToViewer() {
    viewer_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(startViewerOnInvitation(
        *viewer_, KV_VIEWER_BINARY, *host_->line("invitation: "),
        {"--data-dir", QString::fromStdString((work_.path() / ("viewer" + std::to_string(++viewers_))).string()),
         "--script", "-", "--timeout", "120"}));
    ASSERT_TRUE(spinUntil([&] { return host_->line("pairing request: ").has_value(); }, 30)) << host_->all();
    host_->tell("approve");
    // Something changes on the screen while the viewer waits for its first picture.
    int turn = 0;
    ASSERT_TRUE(spinUntil([&] {
      painter_->fillRectangle(picture_, 0, 0, 200, 200, ++turn % 2 ? 0xE02020 : 0x2020E0);
      painter_->sync();
      return viewer_->line("frame: 1280x720").has_value();
    }, 60)) << "viewer:\n" << viewer_->all() << "host:\n" << host_->all();
  }

  // Ends the running host with `signal_number` and checks that it died of it; the report folder
  // it crashed into.
  std::string crashHost(int signal_number) {
    const std::vector<std::string> before = crashedReports();
    ::kill(static_cast<pid_t>(host_->process().processId()), signal_number);
    EXPECT_TRUE(spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, 30));
    EXPECT_EQ(host_->process().exitStatus(), QProcess::CrashExit);
    host_.reset();
    viewer_.reset();
    for (const std::string& name : crashedReports()) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return name;
    }
    ADD_FAILURE() << "the crash left no report";
    return {};
  }

  std::vector<std::string> crashedReports() const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(reports() / "active", error)) {
      if (fs::exists(entry.path() / "signal.qcrrecord")) out.push_back(entry.path().filename());
    }
    return out;
  }

  bool waitForReports(std::size_t count) {
    return spinUntil([&] { return standin_.crashReportRequests().size() >= count; }, 90);
  }

  // Checks one delivered report: its files, the signal it died of, its session, and that its
  // threads were symbolicated (named functions of the program itself among the frames).
  void expectDelivered(const json& request, const std::string& folder, int signal_number) {
    SCOPED_TRACE(folder);
    const std::map<std::string, std::string> files = LogStandIn::reportFilesOf(request);
    for (const char* name : {"metadata.qcrrecord", "binary_images.qcrrecord", "signal.qcrrecord",
                             "signal.qcrrecord.symbolicated"}) {
      ASSERT_TRUE(files.count(name)) << name;
    }
    EXPECT_NE(files.at("metadata.qcrrecord").find("\"session_id\":\"" + folder + "\""), std::string::npos);
    const std::optional<json> signal = platform::parseJsonText(files.at("signal.qcrrecord").substr(
        0, files.at("signal.qcrrecord").find('\n')));
    ASSERT_TRUE(signal && signal->contains("signal")) << files.at("signal.qcrrecord");
    EXPECT_EQ((*signal)["signal"]["number"], signal_number) << signal->dump();
    EXPECT_TRUE(request["3"][0]["payload"]["17"][0].is_string() &&
                !request["3"][0]["payload"]["17"][0].get<std::string>().empty())
        << "the app-quality session: " << request["3"][0]["payload"].value("17", json()).dump();

    const std::string& symbolicated = files.at("signal.qcrrecord.symbolicated");
    const std::optional<json> threads = platform::parseJsonText(symbolicated.substr(0, symbolicated.find('\n')));
    ASSERT_TRUE(threads && (*threads)["threads"].is_array()) << symbolicated.substr(0, 400);
    std::size_t named_in_program = 0;
    for (const json& thread : (*threads)["threads"]) {
      for (const json& frame : thread) {
        const auto text = [&](const char* key) {
          return frame.contains(key) && frame[key].is_string() ? frame[key].get<std::string>() : std::string();
        };
        const std::string library = text("library");
        const std::string symbol = text("symbol");
        if (fs::path(library).filename() == "kestrelvane" && !symbol.empty() && symbol.rfind("0x", 0) != 0) {
          ++named_in_program;
        }
      }
    }
    EXPECT_GT((*threads)["threads"].size(), 10u) << "the threads of a live session";
    EXPECT_GT(named_in_program, 0u) << symbolicated.substr(0, 600);
    // The figures of the report, for the log: a live session's report is larger than 64 KiB.
    std::printf("report %s (signal %d): %zu bytes, %zu threads, %zu named frames of the program\n", folder.c_str(),
                signal_number, request["3"][0]["6"][0].get<std::string>().size() * 3 / 4,
                (*threads)["threads"].size(), named_in_program);
  }

  test_support::TempDir work_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<test_support::X11TestClient> painter_;
  Window picture_ = 0;
  LogStandIn standin_;
  std::unique_ptr<LineProcess> host_;
  std::unique_ptr<LineProcess> viewer_;
  int viewers_ = 0;
};

TEST_F(HostCrashInSession, ACrashDuringALiveSessionAndALaterOneAreBothDelivered) {
  // A live session, and the host dies in the middle of it.
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(streamToViewer());
  const std::string first = crashHost(SIGSEGV);
  ASSERT_FALSE(first.empty());

  // The next start delivers it, and later dies as well.
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(waitForReports(1)) << host_->all();
  ASSERT_NO_FATAL_FAILURE(streamToViewer());
  const std::string second = crashHost(SIGABRT);
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(fs::exists(reports() / "active" / first));

  // The start after it delivers the second report.
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(waitForReports(2)) << host_->all();
  ::kill(static_cast<pid_t>(host_->process().processId()), SIGTERM);
  EXPECT_TRUE(spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, 30));

  const std::vector<json> delivered = standin_.crashReportRequests();
  ASSERT_EQ(delivered.size(), 2u);
  expectDelivered(delivered[0], first, SIGSEGV);
  expectDelivered(delivered[1], second, SIGABRT);
  EXPECT_FALSE(fs::exists(reports() / "active" / second));
  EXPECT_TRUE(fs::is_empty(reports() / "prepared"));
}

}  // namespace
}  // namespace kv::shell::testing
