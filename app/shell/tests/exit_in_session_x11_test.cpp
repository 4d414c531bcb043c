// The host program ended by SIGTERM the moment its viewer has left, while the session's pipeline
// still streams: the program stops sharing and ends with status 0, every pipeline brought to NULL
// and its streaming threads ended before the process's exit frees the libraries' state (a
// thread still ending then frees its TLS library state twice). The run is repeated, the viewer
// leaving by its own "quit" and by being killed, often enough to meet an end that comes once in
// tens of runs. Each run's end must come within the program's end's time limit: one that has not
// after a while is shown with every thread's stack (gdb), which tells where it waits. In a sanitizer
// build (preset asan) such a race is a memory error and a non-zero status.

#include <signal.h>

#include <gtest/gtest.h>

#include <QProcess>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/host_shell.h"
#include "app/shell/tests/host_process.h"
#include "testing/output_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

namespace kv::shell::testing {
namespace {

using test_support::spinUntil;

constexpr int kRuns = 15;
// The program's end has its time limit, after which a step still waiting is cut (and says so).
// An end that goes on a moment past the limit is shown with its stacks before that cut.
constexpr double kStacksAfterSeconds = HostShell::kWorkStopSeconds + 1;

// Every thread's stack in process `pid`, as gdb reads it; what went wrong when it cannot.
std::string threadStacks(qint64 pid) {
  QProcess gdb;
  gdb.setProcessChannelMode(QProcess::MergedChannels);
  gdb.start("gdb", {"-batch", "-nx", "-p", QString::number(pid), "-ex", "thread apply all bt"});
  if (!gdb.waitForStarted(5000)) return "(gdb does not start)";
  if (!gdb.waitForFinished(60'000)) {
    gdb.kill();
    gdb.waitForFinished(5000);
  }
  return gdb.readAll().toStdString();
}

struct ViewerLeaving {
  const char* name;
  bool killed;  // else it ends the session with "quit"
};

void PrintTo(const ViewerLeaving& row, std::ostream* out) { *out << row.name; }

class HostExitAfterTheViewerLeaves : public ::testing::TestWithParam<ViewerLeaving> {};

INSTANTIATE_TEST_SUITE_P(Ways, HostExitAfterTheViewerLeaves,
                         ::testing::Values(ViewerLeaving{"Quits", false}, ViewerLeaving{"IsKilled", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_P(HostExitAfterTheViewerLeaves, SigtermWhileStillStreamingEndsWithStatus0AndNoReport) {
  if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
  const auto xvfb = test_support::XvfbServer::start({640, 480, {}});
  test_support::TempDir work_dir;
  const std::filesystem::path work = work_dir.path();
  const QProcessEnvironment environment = hostProcessEnvironment(xvfb->displayName(), work);

  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    QProcess host;
    std::vector<std::string> said;
    host.setProcessEnvironment(environment);
    test_support::collectOutputLines(host, said);
    host.start(QString(KV_HOST_BINARY), {"--headless"});
    ASSERT_TRUE(host.waitForStarted(10'000));
    const auto first = [&](const std::string& prefix) -> std::optional<std::string> {
      for (const auto& line : said) {
        if (line.rfind(prefix, 0) == 0) return line;
      }
      return std::nullopt;
    };
    const auto all = [&] {
      std::string text;
      for (const auto& line : said) text += "  " + line + "\n";
      return text + host.readAllStandardError().toStdString();
    };
    ASSERT_TRUE(spinUntil([&] { return first("invitation: ").has_value(); }, 60)) << all();
    {
      LineProcess viewer;
      ASSERT_NO_FATAL_FAILURE(startViewerOnInvitation(viewer, KV_VIEWER_BINARY, *first("invitation: "),
                                                      {"--data-dir", QString::fromStdString((work / "viewer").string()),
                                                       "--script", "-", "--timeout", "60", "--name", "Pocket Viewer"}));
      ASSERT_TRUE(spinUntil([&] { return first("pairing request: ").has_value(); }, 60)) << all();
      host.write("approve\n");
      ASSERT_TRUE(spinUntil([&] { return viewer.line("frame: ").has_value(); }, 60))
          << "viewer:\n" << viewer.all() << "host:\n" << all();
      if (GetParam().killed) {
        viewer.process().kill();
      } else {
        viewer.tell("quit");
      }
      ASSERT_TRUE(spinUntil([&] { return viewer.process().state() == QProcess::NotRunning; }, 30)) << viewer.all();
    }
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
    if (!spinUntil([&] { return host.state() == QProcess::NotRunning; }, kStacksAfterSeconds)) {
      ADD_FAILURE() << "the program has not ended " << kStacksAfterSeconds << " s after SIGTERM; its threads:\n"
                    << threadStacks(host.processId());
    }
    ASSERT_TRUE(spinUntil([&] { return host.state() == QProcess::NotRunning; }, 120)) << all();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("run %d: ended %.2f s after SIGTERM\n", run, seconds);
    const std::string errors = host.readAllStandardError().toStdString();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(host.exitCode(), 0) << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("still busy"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("passed its time limit"), std::string::npos) << errors;
    EXPECT_TRUE(first("status: Sharing stopped").has_value()) << all();
    if (::testing::Test::HasFailure()) break;  // one run's account is enough
  }
}

}  // namespace
}  // namespace kv::shell::testing
