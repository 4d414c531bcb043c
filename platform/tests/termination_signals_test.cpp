#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/manual_run_loop.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace kv::platform {
namespace {

void earlierHandler(int) {}

TEST(TerminationSignalsTest, EachSignalReachesTheHandlerOnTheLoop) {
  ManualRunLoop loop;
  std::vector<int> seen;
  TerminationSignals signals(loop, [&](int number) { seen.push_back(number); });
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(raise(number), 0);
    ASSERT_TRUE(test_support::waitUntil(loop, [&] { return !seen.empty() && seen.back() == number; })) << number;
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

TEST(TerminationSignalsTest, SignalsAreCaughtNotIgnored) {
  ManualRunLoop loop;
  TerminationSignals signals(loop, [](int) {});
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current = {};
    ASSERT_EQ(sigaction(number, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    EXPECT_NE(current.sa_handler, SIG_DFL);
  }
}

TEST(TerminationSignalsTest, DestructionRestoresEarlierDispositions) {
  struct sigaction mine = {};
  mine.sa_handler = earlierHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved[3] = {};
  const int numbers[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(numbers[i], &mine, &saved[i]), 0);
  {
    ManualRunLoop loop;
    TerminationSignals signals(loop, [](int) {});
  }
  for (int i = 0; i < 3; ++i) {
    struct sigaction current = {};
    ASSERT_EQ(sigaction(numbers[i], &saved[i], &current), 0);
    EXPECT_EQ(current.sa_handler, earlierHandler);
  }
}

TEST(TerminationSignalsTest, WorkPostedBeforeDestructionNeverRuns) {
  ManualRunLoop loop;
  int calls = 0;
  {
    TerminationSignals signals(loop, [&](int) { ++calls; });
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(test_support::waitUntil([&] { return loop.pendingPostCount() > 0; }, 10));
  }
  loop.runPending();
  EXPECT_EQ(calls, 0);
}

bool holdsOnThisThread(int number) {
  sigset_t current;
  sigemptyset(&current);
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, number) == 1;
}

// The signals a program started from this thread holds, as it reports them itself (a program that
// keeps the mask it inherited; a shell would clear it).
std::optional<unsigned long long> maskOfAProgramStarted() {
  test_support::TempDir dir;
  const std::string out = (dir.path() / "mask").string();
  const std::string script =
      "open('" + out + "', 'w').write([l for l in open('/proc/self/status') if l.startswith('SigBlk:')][0][7:])";
  const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string text;
  std::getline(std::ifstream(out), text);
  return std::stoull(text, nullptr, 16);
}

// What the program starts through a library that gives no way into the child (the desktop's URL
// opening) does not inherit the hold while a TerminationSignals receives the signals; without one,
// the hold stays (a signal let through would meet its default action), and this thread's mask is
// as it was afterwards either way.
TEST(TerminationSignalsTest, AProgramStartedReleasingThemDoesNotInheritTheHoldWhileTheyAreWatched) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    ManualRunLoop loop;
    std::optional<TerminationSignals> signals;
    if (watched) signals.emplace(loop, [](int) {});
    holdTerminationSignals();
    std::optional<unsigned long long> mask;
    runReleasingTerminationSignals([&] { mask = maskOfAProgramStarted(); });
    const bool still_held = holdsOnThisThread(SIGTERM);
    releaseTerminationSignals();
    EXPECT_TRUE(still_held);
    ASSERT_TRUE(mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      EXPECT_EQ((*mask >> (number - 1)) & 1, watched ? 0u : 1u) << "signal " << number;
    }
  }
}

// The program holds the signals from the first line of its main: one sent before anything watches
// them waits, and the watching receives it as soon as it begins. In a child process of one thread,
// as the program is when its main holds them; its exit status tells what it saw.
TEST(HeldTerminationSignals, OneSentBeforeTheWatchingBeganIsReceivedOnceItBegins) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    holdTerminationSignals();
    ::kill(::getpid(), SIGTERM);
    ManualRunLoop loop;
    int seen = 0;
    TerminationSignals signals(loop, [&](int number) { seen = number; });
    const bool received = test_support::waitUntil(loop, [&] { return seen == SIGTERM; }, 5);
    ::_exit(received ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the signal sent while held never arrived";
}

}  // namespace
}  // namespace kv::platform
