// Host and viewer over the local network: the viewer reaches the host's listener on loopback;
// the service is unreachable, so nothing else could carry the session.

#include "app/shell/tests/host_process.h"
#include "app/shell/tests/host_viewer_e2e.h"

#include <thread>

#include "platform/main_thread.h"
#include "testing/temp_dir.h"

namespace kv::shell::testing {
namespace {

TEST_F(HostViewerEndToEnd, ViewerPairsOverTheLocalNetworkSeesTheScreenAndControlsIt) {
  // Nothing listens on port 9: relay, STUN and account calls fail at once, on loopback.
  startHost("wss://127.0.0.1:9", "");
  startViewer({}, {{"KV_SIGNALING_BASE_URL", "wss://127.0.0.1:9"}, {"KV_STUN_SERVERS", "127.0.0.1:9"}});
  runSession("Connected securely on local network");
  EXPECT_TRUE(viewerPrinted("status: Connecting over local network"));
  EXPECT_FALSE(viewerPrinted("status: Connecting through Kestrelvane relay"));
}

// The session's state is unlocked, its calls kept to the main loop's thread: in the whole host,
// built as the tests build it, a call from another thread is stopped before it touches anything.
using HostViewerEndToEndDeathTest = HostViewerEndToEnd;

TEST_F(HostViewerEndToEndDeathTest, ACallIntoTheRunningHostOffItsMainLoopIsCaught) {
  if (!platform::kThreadChecks) GTEST_SKIP() << "this build leaves the main-loop check out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The child ends in an abort: its own work folder goes first (its Xvfb goes with it).
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
        startHost("wss://127.0.0.1:9", "");
        std::thread other([this] { shell_->host().stop("stopped elsewhere", false); });
        other.join();
      },
      "stop .*called off the main loop's thread");
}

}  // namespace
}  // namespace kv::shell::testing

namespace kv::shell::testing {
namespace {

// The host program itself: it offers an invitation on the display it is given, answers its
// commands, and on SIGTERM ends hosting, reports why and exits cleanly.
TEST(HostProgram, HostsUntilTerminatedThenCleansUp) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  const auto xvfb = XvfbServer::start({1280, 720, {}});
  const auto work = std::filesystem::temp_directory_path() / ("kv-host-" + platform::Uuid::random().text());
  QProcess host;
  host.setProcessEnvironment(hostProcessEnvironment(xvfb->displayName(), work));
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  std::string output;
  QObject::connect(&host, &QProcess::readyReadStandardOutput, [&] { output += host.readAllStandardOutput().toStdString(); });
  host.start(QString(KV_HOST_BINARY), {"--headless"});
  ASSERT_TRUE(host.waitForStarted(10'000));
  const auto spin = [](const std::function<bool()>& done) { return test_support::spinUntil(done, 30); };
  ASSERT_TRUE(spin([&] { return output.find("\ninvitation: kestrelvane://pair?") != std::string::npos; })) << output;
  EXPECT_EQ(output.rfind("status: Ready to share on your local network\n", 0), 0u) << output;
  EXPECT_NE(output.find("status: Ready to pair\n"), std::string::npos) << output;

  host.write("hello\n");
  ASSERT_TRUE(spin([&] { return output.find("error: unknown command \"hello\"\n") != std::string::npos; })) << output;

  expectCleanExitOnSigterm(host, output);
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
}

// A machine without one of the GStreamer plugins the host needs: the host does not start, and
// says which element is missing and which package brings it. GStreamer here reads its plugins
// from a folder that holds every system plugin but x264's, with a registry of its own.
TEST(HostProgram, WithoutAGStreamerPluginNamesTheMissingElement) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  const std::filesystem::path x264_file = std::filesystem::path(KV_GST_PLUGINS_DIR) / "libgstx264.so";
  ASSERT_TRUE(std::filesystem::exists(x264_file)) << x264_file;

  const auto xvfb = XvfbServer::start({1280, 720, {}});
  test_support::TempDir work;
  const auto plugins = work.path() / "plugins";
  std::filesystem::create_directories(plugins);
  for (const auto& entry : std::filesystem::directory_iterator(x264_file.parent_path())) {
    if (entry.path().extension() == ".so" && entry.path() != x264_file) {
      std::filesystem::create_symlink(entry.path(), plugins / entry.path().filename());
    }
  }
  QProcessEnvironment environment = hostProcessEnvironment(xvfb->displayName(), work.path());
  environment.insert("GST_PLUGIN_SYSTEM_PATH_1_0", QString::fromStdString(plugins.string()));
  environment.insert("GST_REGISTRY_1_0", QString::fromStdString((work.path() / "registry.bin").string()));
  environment.remove("GST_PLUGIN_PATH_1_0");
  environment.remove("GST_PLUGIN_PATH");
  QProcess host;
  host.setProcessEnvironment(environment);
  host.start(QString(KV_HOST_BINARY), {"--headless"});
  ASSERT_TRUE(host.waitForFinished(60'000));
  const std::string errors = host.readAllStandardError().toStdString();
  EXPECT_NE(host.exitCode(), 0);
  EXPECT_NE(errors.find("kestrelvane: missing GStreamer element 'x264enc' (package gstreamer1.0-plugins-ugly)"),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace kv::shell::testing
