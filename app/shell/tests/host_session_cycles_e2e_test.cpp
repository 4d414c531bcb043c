// The host program serving one viewer program after another on a private Xvfb screen, over
// loopback: a session's threads (media, capture, connection) end with it, so a host that has
// served many sessions runs no more threads between them than after its first.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <QProcess>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/tests/host_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell::testing {
namespace {

using test_support::spinUntil;

// The threads of a process, by name, from /proc.
std::map<std::string, int> threadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++names[name];
  }
  return names;
}

int threadCount(pid_t pid) {
  int count = 0;
  for (const auto& [name, n] : threadNames(pid)) count += n;
  return count;
}

std::string describe(const std::map<std::string, int>& names) {
  std::string text;
  for (const auto& [name, n] : names) text += " " + name + (n > 1 ? "×" + std::to_string(n) : "");
  return text;
}

// Twenty sessions in a row, each a new viewer that pairs, is approved, receives the screen,
// takes control and quits. Once the first session has started what the host keeps for later
// ones (the media queue, GStreamer's clock), the count between sessions never grows again.
TEST(HostSessionCycles, TwentySessionsInARowLeaveNoThreadsBehind) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  constexpr int kSessions = 20;
  const auto xvfb = test_support::XvfbServer::start({1280, 720, {}});
  test_support::TempDir work_dir;
  const std::filesystem::path work = work_dir.path();
  LineProcess host;
  ASSERT_NO_FATAL_FAILURE(host.start(KV_HOST_BINARY, {"--headless"}, hostProcessEnvironment(xvfb->displayName(), work)));
  const auto pid = static_cast<pid_t>(host.process().processId());

  std::vector<int> during, between;
  std::size_t offered = 0;  // the host's first line since the last session ended
  for (int session = 0; session < kSessions; ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    ASSERT_TRUE(spinUntil([&] { return host.line("invitation: ", offered).has_value(); }, 30)) << host.all();
    const std::size_t from = host.count();
    LineProcess viewer;
    ASSERT_NO_FATAL_FAILURE(startViewerOnInvitation(viewer, KV_VIEWER_BINARY, *host.line("invitation: ", offered),
                                                    {"--data-dir", QString::fromStdString((work / "viewer").string()),
                                                     "--script", "-", "--timeout", "60", "--name", "Pocket Viewer"}));
    ASSERT_TRUE(spinUntil([&] { return host.line("pairing request: ", from).has_value(); }, 30)) << host.all();
    host.tell("approve");
    ASSERT_TRUE(spinUntil([&] { return viewer.line("frame: ") && viewer.line("input: lease"); }, 60))
        << "viewer:\n" << viewer.all() << "host:\n" << host.all();
    during.push_back(threadCount(pid));

    offered = host.count();
    viewer.tell("quit");
    ASSERT_TRUE(spinUntil([&] { return viewer.process().state() == QProcess::NotRunning; }, 30)) << viewer.all();
    // The host says the session ended; asked to, it hosts again with a new invitation.
    ASSERT_TRUE(spinUntil([&] { return host.line("status: ", offered).has_value(); }, 30))
        << "viewer:\n" << viewer.all() << "host:\n" << host.all();
    host.tell("invite");
    ASSERT_TRUE(spinUntil([&] { return host.line("invitation: ", offered).has_value(); }, 30)) << host.all();
    if (session == 0) {
      // What the first session leaves for later ones: the count once a few seconds pass
      // without a change (GStreamer lets a pool thread linger after its work).
      int last = threadCount(pid);
      for (int quiet = 0; quiet < 30;) {
        spinUntil([] { return false; }, 0.1);
        const int now = threadCount(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
      }
      between.push_back(last);
    } else {
      // Threads still ending may be counted for a moment; one left behind stays.
      spinUntil([&] { return threadCount(pid) <= between.front(); }, 30);
      between.push_back(threadCount(pid));
    }
    std::printf("session %d: %d threads during it, %d after it\n", session + 1, during.back(), between.back());
    ASSERT_LE(between.back(), between.front()) << "now:" << describe(threadNames(pid));
  }
  std::printf("threads between sessions:%s\n", describe(threadNames(pid)).c_str());
  // Nothing piles up while sessions run either: each one's count is the first's, give or take the
  // two probes of a network check.
  for (int session = 1; session < kSessions; ++session) {
    EXPECT_LE(during[session], during.front() + 2) << "during session " << session + 1;
  }
}

}  // namespace
}  // namespace kv::shell::testing
