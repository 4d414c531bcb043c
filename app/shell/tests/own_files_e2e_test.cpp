// The kestrelvane program started over every file of its own folders found not as it should be:
// a folder, a link to /dev/zero, a link to a file elsewhere, a named pipe, or damaged bytes, in
// each place where the program or its reporting stack reads or writes a file. Every start goes
// on: the invitation comes, the host stays up, SIGTERM ends it cleanly, and a file a link pointed
// to is left as it was. (Each reader's and writer's own handling of each case is tested beside
// it.)

#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/tests/host_crash_reporting.h"
#include "app/shell/tests/host_process.h"
#include "testing/bad_files.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell::testing {
namespace {

namespace fs = std::filesystem;
using test_support::BadFile;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class OwnFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    xvfb_ = test_support::XvfbServer::start();
  }
  fs::path work() const { return work_.path(); }
  QProcessEnvironment environment() const {
    writeReportingOptionsFile(work() / "resources");
    QProcessEnvironment environment = hostProcessEnvironment(xvfb_->displayName(), work());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("KV_UPDATE_FEED_URL", "none");
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString("unix:path=" + (work() / "no_bus").string()));
    environment.insert("HOME", QString::fromStdString((work() / "home").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((work() / "xdg-data").string()));
    environment.remove("XDG_CACHE_HOME");
    environment.remove("XDG_CONFIG_HOME");
    // The reporting stack on: its options among the resources, every service on a closed port.
    environment.insert("KV_RESOURCES_DIR", QString::fromStdString((work() / "resources").string()));
    environment.insert("QUENDA_LOG_UPLOAD_URL", "https://127.0.0.1:9/log");
    environment.insert("QUENDA_INSTALLATIONS_URL", "https://127.0.0.1:9/installations");
    environment.insert("KV_CRASHNEST_SETTINGS_HOST", "127.0.0.1:9");
    return environment;
  }

  test_support::TempDir work_;
  std::unique_ptr<test_support::XvfbServer> xvfb_;
};

class OwnFiles : public OwnFolders, public ::testing::WithParamInterface<BadFile> {
 protected:
  // Every file of the program's own folders that a start reads or writes in place.
  std::vector<fs::path> ownFiles() const {
    const fs::path versioned = work() / "home/.cache/com.crashnest.data/dev.kestrelvane.host/v5";
    const fs::path crashnest = versioned / "settings";
    return {work() / "data/virtual-display.json",
            work() / "data/window-placements.json",
            work() / "data/instance.lock",
            work() / "config/defaults.json",
            work() / "config/reporting-defaults.json",
            work() / "xdg-data/velloran-heartbeat-storage/heartbeats-1_123456789012_ios_0a1b2c3d4e5f6a7b",
            work() / "xdg-data/Velloran/QuendaInstanceID/com.velloran.iid-keypair.plist",
            work() / "xdg-data/dev.kestrelvane.host/com.crashnest/QCRUserDefaults.plist",
            crashnest / "settings.json",
            crashnest / "cache-key.json",
            versioned / "reports/launchmarker"};
  }
};

TEST_P(OwnFiles, EveryStartGoesOn) {
  for (const fs::path& file : ownFiles()) test_support::plantBadFile(file, GetParam(), "{\"a\": 1}");
  LineProcess host;
  ASSERT_NO_FATAL_FAILURE(host.start(KV_HOST_BINARY, {"--headless"}, environment()));
  ASSERT_TRUE(test_support::spinUntil([&] { return host.line("invitation: ").has_value(); }, 60)) << host.all();
  // The reporting stack's first reads and writes come after the invitation: the host stays up.
  test_support::spinUntil([] { return false; }, 25);
  ASSERT_EQ(host.process().state(), QProcess::Running) << host.all();
  ::kill(static_cast<pid_t>(host.process().processId()), SIGTERM);
  ASSERT_TRUE(test_support::spinUntil([&] { return host.process().state() == QProcess::NotRunning; }, 30));
  EXPECT_EQ(host.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.process().exitCode(), 0);
  EXPECT_EQ(host.lastLine("status: "), "status: Sharing stopped") << host.all();
  for (const fs::path& file : ownFiles()) {
    if (GetParam() == BadFile::linkElsewhere) {
      EXPECT_EQ(contentsOf(test_support::elsewhereFor(file)), "{\"a\": 1}") << file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OwnFiles, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// The data folder's lock file is a folder with something in it, and so is the name it would be
// set aside to: of two starts on that folder, exactly one hosts and the other ends saying why.
TEST_F(OwnFolders, TwoStartsBehindLockFoldersThatCannotBeReplacedLeaveOneHost) {
  for (const char* name : {"data/instance.lock", "data/instance.lock.damaged"}) {
    test_support::plantBadFile(work() / name, BadFile::folder);
  }
  const QProcessEnvironment environment = this->environment();
  LineProcess first;
  ASSERT_NO_FATAL_FAILURE(first.start(KV_HOST_BINARY, {"--headless"}, environment));
  ASSERT_TRUE(test_support::spinUntil([&] { return first.line("invitation: ").has_value(); }, 60)) << first.all();
  const auto [ended, exit_code, said] = startExpectingAnEnd(KV_HOST_BINARY, environment, 60);
  EXPECT_TRUE(ended) << said;
  EXPECT_EQ(exit_code, 1) << said;
  EXPECT_NE(said.find("Kestrelvane is already running with the data folder"), std::string::npos) << said;
  EXPECT_EQ(said.find("invitation: "), std::string::npos) << said;
  ASSERT_EQ(first.process().state(), QProcess::Running) << first.all();
  EXPECT_TRUE(fs::is_regular_file(work() / "data/instance.lock.damaged/inside"));
  ::kill(static_cast<pid_t>(first.process().processId()), SIGTERM);
  ASSERT_TRUE(test_support::spinUntil([&] { return first.process().state() == QProcess::NotRunning; }, 30));
  EXPECT_EQ(first.process().exitCode(), 0) << first.all();
}

// When every name the lock file could be set aside to is taken by a folder with something in it,
// the lock cannot be had: the start ends at once saying so, rather than run unguarded.
TEST_F(OwnFolders, AStartThatCannotTakeTheLockEndsSayingWhy) {
  test_support::plantBadFile(work() / "data/instance.lock", BadFile::folder);
  test_support::plantBadFile(work() / "data/instance.lock.damaged", BadFile::folder);
  for (int n = 2; n <= 100; ++n) {
    test_support::plantBadFile(work() / ("data/instance.lock.damaged-" + std::to_string(n)), BadFile::folder);
  }
  const auto [ended, exit_code, said] = startExpectingAnEnd(KV_HOST_BINARY, environment(), 60);
  EXPECT_TRUE(ended) << said;
  EXPECT_EQ(exit_code, 1) << said;
  EXPECT_NE(said.find("the data folder's lock " + (work() / "data/instance.lock").string() +
                      " cannot be taken (not a regular file); this start ends."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("invitation: "), std::string::npos) << said;
  EXPECT_TRUE(fs::is_regular_file(work() / "data/instance.lock/inside"));
}

}  // namespace
}  // namespace kv::shell::testing
