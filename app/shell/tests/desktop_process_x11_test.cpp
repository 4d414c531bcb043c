// The kestrelvane program with its window on a private Xvfb, as a process of its own: it starts
// without the brand font files, shows the window "Kestrelvane", and on SIGTERM stops sharing
// with "Sharing stopped" and exits 0 leaving nothing behind.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/shell/tests/host_process.h"
#include "platform/encoding.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell {
namespace {

using test_support::XvfbServer;

// The processes whose parent is `pid`.
std::string childrenOf(qint64 pid) {
  std::string all;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children(task.path() / "children");
    std::string line;
    std::getline(children, line);
    all += line;
  }
  return all;
}

std::string windowTree(const std::string& display) {
  QProcess tree;
  tree.start("xwininfo", {"-root", "-tree", "-display", QString::fromStdString(display)});
  tree.waitForFinished(10'000);
  return tree.readAllStandardOutput().toStdString();
}

TEST(DesktopProcess, StartsWithoutFontFilesAndQuitsCleanlyOnSigterm) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  const auto xvfb = XvfbServer::start({1280, 900, {}});
  const auto work = std::filesystem::temp_directory_path() / ("kv-window-" + platform::Uuid::random().text());
  std::filesystem::create_directories(work / "resources");  // no fonts, no symbols
  QProcess host;
  QProcessEnvironment environment = testing::hostProcessEnvironment(xvfb->displayName(), work);
  environment.insert("QT_QPA_PLATFORM", "xcb");
  environment.insert("QT_QUICK_BACKEND", "software");
  environment.insert("KV_RESOURCES_DIR", QString::fromStdString((work / "resources").string()));
  environment.insert("KV_UPDATE_FEED_URL", "none");
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(work.string()));
  host.setProcessEnvironment(environment);
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  std::string output;
  QObject::connect(&host, &QProcess::readyReadStandardOutput, [&] { output += host.readAllStandardOutput().toStdString(); });
  host.start(QString(KV_HOST_BINARY), {});
  ASSERT_TRUE(host.waitForStarted(10'000));
  const auto spin = [](const std::function<bool()>& done) { return test_support::spinUntil(done, 30); };
  ASSERT_TRUE(spin([&] { return output.find("status: Ready to share on your local network\n") != std::string::npos; }))
      << output;
  ASSERT_TRUE(spin([&] { return windowTree(xvfb->displayName()).find("\"Kestrelvane\"") != std::string::npos; }))
      << windowTree(xvfb->displayName());
  EXPECT_EQ(childrenOf(host.processId()), "");

  testing::expectCleanExitOnSigterm(host, output);
  EXPECT_EQ(windowTree(xvfb->displayName()).find("\"Kestrelvane\""), std::string::npos);
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
}

}  // namespace
}  // namespace kv::shell
