// A host killed (SIGKILL) in the middle of a session, as processes of their own: kestrelvane
// --headless sharing a private Xvfb, the real viewer program streaming it, both with the
// stand-in's relay. The viewer learns that the host is gone in about the time a silent media
// path takes to show (five seconds), through the relay as on the local network, and names the
// connection that closed; it does not wait out a re-route that nobody will answer.

#include <signal.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/tests/host_process.h"
#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell::testing {
namespace {

using test_support::spinUntil;
using test_support::XvfbServer;

class HostKilledInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    xvfb_ = XvfbServer::start({1280, 720, {}});
    painter_ = std::make_unique<test_support::X11TestClient>(xvfb_->displayName());
    picture_ = painter_->createWindow(40, 40, 400, 200, 0x20C020);
    painter_->sync();
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    painter_.reset();
  }

  // The service addresses of the stand-in, for both programs.
  static void useStandin(QProcessEnvironment& environment) {
    const auto& standin = test_support::StandinFixture::shared();
    environment.insert("KV_SIGNALING_BASE_URL", QString::fromStdString(standin.signaling_base_url));
    environment.insert("KV_SERVICE_CA_FILE", QString::fromStdString(standin.ca_file));
    environment.insert("KV_STUN_SERVERS", "127.0.0.1:9");
  }

  void startHost(const std::filesystem::path& work) {
    QProcessEnvironment environment = hostProcessEnvironment(xvfb_->displayName(), work);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("KV_UPDATE_FEED_URL", "none");
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString("unix:path=" + (work / "no_bus").string()));
    useStandin(environment);
    host_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(host_->start(KV_HOST_BINARY, {"--headless"}, environment));
    ASSERT_TRUE(spinUntil([&] { return host_->line("invitation: ").has_value(); }, 60)) << host_->all();
  }

  // The viewer pairs (the host approves it) and shows the screen.
  void streamToViewer(const std::filesystem::path& work, const QStringList& options, const std::string& connected) {
    std::string url = host_->line("invitation: ")->substr(std::string("invitation: ").size());
    url = QString::fromStdString(url).replace(QRegularExpression("host=[^&]+"), "host=127.0.0.1").toStdString();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KV_MEDIA_LOCAL_ADDRESSES", "127.0.0.1");
    useStandin(environment);
    viewer_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(viewer_->start(
        KV_VIEWER_BINARY,
        QStringList{"--data-dir", QString::fromStdString((work / "viewer").string()), "--script", "-", "--timeout", "150"} +
            options + QStringList{QString::fromStdString(url)},
        environment));
    ASSERT_TRUE(spinUntil([&] { return host_->line("pairing request: ").has_value(); }, 30)) << host_->all();
    host_->tell("approve");
    ASSERT_TRUE(spinUntil([&] {
      return viewer_->line("status: " + connected).has_value() && viewer_->line("frame: 1280x720").has_value();
    }, 60)) << "viewer:\n" << viewer_->all() << "host:\n" << host_->all();
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<test_support::X11TestClient> painter_;
  unsigned long picture_ = 0;
  std::unique_ptr<LineProcess> host_;
  std::unique_ptr<LineProcess> viewer_;
};

TEST_F(HostKilledInSession, TheViewerSeesAKilledHostInAboutTheTimeASilentPathTakesOnEveryRoute) {
  struct Row {
    const char* route;
    QStringList viewer_options;
    std::string connected;
    std::string ended;
  };
  const Row rows[] = {
      {"relay", {"--relay"}, "Connected securely over the internet", "status: Relay connection closed"},
      {"local network", {}, "Connected securely on local network", "status: Local network connection closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    test_support::TempDir work;
    ASSERT_NO_FATAL_FAILURE(startHost(work.path()));
    ASSERT_NO_FATAL_FAILURE(streamToViewer(work.path(), row.viewer_options, row.connected));

    const std::size_t before = viewer_->count();
    ::kill(static_cast<pid_t>(host_->process().processId()), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    const bool ended = spinUntil([&] { return viewer_->line(row.ended, before).has_value(); }, 45);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    std::printf("host killed (%s): the viewer said \"%s\" after %.1f s\n", row.route, row.ended.c_str(), seconds);
    EXPECT_TRUE(ended) << "viewer:\n" << viewer_->all();
    // A silent path shows after five seconds; a re-route that nobody answers ends after thirty.
    EXPECT_LT(seconds, 12) << "viewer:\n" << viewer_->all();
    EXPECT_FALSE(viewer_->line("status: Switching network", before).has_value()) << viewer_->all();
    EXPECT_FALSE(viewer_->line("status: Connection lost while switching network", before).has_value()) << viewer_->all();
    viewer_.reset();
    host_.reset();
  }
}

}  // namespace
}  // namespace kv::shell::testing
