// The program's error exit with usage statistics on: the crash reporter and the rest of the
// reporting platform start, and then a damaged identity key ends the start. However far the
// platform's threads have come (settings, installations, the event store, sessions), every run
// ends as a refused start does, with exit code 1 and its sentence: the threads stop before the
// static objects they use are destroyed, and in order, well inside their time limit, also when
// the reporting requests are waiting on a server that takes them and never answers. The runs are
// repeated, since a race at the process's end shows in some runs only; in the sanitizer build the
// program under test is the sanitized one, and a memory error at its end is named in its output.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/tests/host_crash_reporting.h"
#include "app/shell/tests/host_process.h"
#include "platform/defaults_file.h"
#include "platform/secret_store_file.h"
#include "testing/temp_dir.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"
#include "transport/signalling/device_identity.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 20;

// A loopback port that takes connections (the kernel completes them) but never answers them.
class UnansweredPort {
 public:
  UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 1024) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~UnansweredPort() {
    if (listener_ >= 0) ::close(listener_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
};

struct ReportingServer {
  const char* name;
  bool answers_never;  // else the port is closed: every request is refused at once
};

void PrintTo(const ReportingServer& row, std::ostream* out) { *out << row.name; }

class ErrorExitWithReporting : public ::testing::TestWithParam<ReportingServer> {};

INSTANTIATE_TEST_SUITE_P(Servers, ErrorExitWithReporting,
                         ::testing::Values(ReportingServer{"ClosedPort", false}, ReportingServer{"SilentServer", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_P(ErrorExitWithReporting, ADamagedIdentityKeyEndsEveryStartWithItsSentenceAndExitCode1) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  test_support::TempDir work;
  const auto xvfb = test_support::XvfbServer::start({640, 480, {}});
  const fs::path resources = work.path() / "resources";
  const fs::path home = work.path() / "home";
  const fs::path data = work.path() / "data";
  testing::writeReportingOptionsFile(resources);
  platform::DefaultsFile(work.path() / "config/defaults.json").set("kestrelvane.share_connection_stats", true);
  const fs::path key = platform::SecretStoreFile(data / "secrets").itemPath(signalling::identityQuery());
  fs::create_directories(key.parent_path());
  std::ofstream(key, std::ios::binary) << "0123456789";

  QProcessEnvironment environment = testing::hostProcessEnvironment(xvfb->displayName(), work.path());
  environment.insert("QT_QPA_PLATFORM", "xcb");
  environment.insert("KV_UPDATE_FEED_URL", "none");
  environment.insert("KV_RESOURCES_DIR", QString::fromStdString(resources.string()));
  // The reporting platform's folders under the test's own home.
  environment.insert("HOME", QString::fromStdString(home.string()));
  environment.insert("XDG_CACHE_HOME", QString::fromStdString((home / ".cache").string()));
  environment.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
  // The reporting platform's requests go to a closed loopback port, or to one that never answers.
  UnansweredPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string server = "127.0.0.1:" + std::to_string(GetParam().answers_never ? silent.port() : 1);
  for (const char* name : {"QUENDA_SETTINGS_URL", "QUENDA_INSTALLATIONS_URL", "QUENDA_LOG_UPLOAD_URL"}) {
    environment.insert(name, QString::fromStdString("https://" + server));
  }
  environment.insert("KV_CRASHNEST_SETTINGS_HOST", QString::fromStdString(server));

  const std::vector<std::string> sentence = {"\"" + key.string() + "\"", "is damaged (10 bytes where a key has 32)",
                                             "Move it aside"};
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    QProcess host;
    host.setProcessEnvironment(environment);
    host.start(QString(KV_HOST_BINARY), {"--headless"});
    ASSERT_TRUE(host.waitForStarted(10'000));
    if (!host.waitForFinished(120'000)) {
      host.kill();
      host.waitForFinished(5000);
      FAIL() << "still running after 120 s";
    }
    const std::string errors = host.readAllStandardError().toStdString();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(host.exitCode(), 1) << errors;
    EXPECT_NE(errors.find("crash reporter started"), std::string::npos) << "the reporting platform did not start:\n"
                                                                          << errors;
    for (const std::string& part : sentence) {
      EXPECT_NE(errors.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << errors;
    }
    // The threads ended in order: the stop did not run out of time.
    EXPECT_EQ(errors.find("still busy"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
    if (::testing::Test::HasFailure()) break;  // one run's account is enough
  }
}

}  // namespace
}  // namespace kv::shell
