#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/own_directory.h"
#include "testing/bad_files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

using test_support::TempDir;

TEST(InstanceLock, OneHolderAtATimeAndTheOtherLearnsWhoHoldsIt) {
  TempDir dir;
  const auto file = dir.path() / "instance.lock";
  auto first = InstanceLock::take(file);
  ASSERT_TRUE(first.lock) << first.error;
  const auto second = InstanceLock::take(file);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_EQ(second.holder, ::getpid());
  first.lock.reset();
  EXPECT_TRUE(InstanceLock::take(file).lock);
}

// A holder that is killed outright lets go: its lock file never stands in the next run's way.
TEST(InstanceLock, AKilledHolderLetsGo) {
  TempDir dir;
  const auto file = dir.path() / "instance.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto taken = InstanceLock::take(file);
    const char answer = taken.lock ? 'y' : 'n';
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  const auto refused = InstanceLock::take(file);
  EXPECT_EQ(refused.error, EWOULDBLOCK);
  EXPECT_EQ(refused.holder, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(InstanceLock::take(file).lock);
}

// What a start that takes the lock reports to the test: whether it holds it, and whom it was told
// of when it does not.
struct StartResult {
  char held = 'n';
  pid_t holder = 0;
};

// Two starts at once that both find a folder at the lock's name, one of them slow between seeing
// it and acting on it (as a start on a busy machine can be): of the two exactly one holds the
// lock, and the other is told it is the one. Each start is a process of its own; each round
// starts afresh.
TEST(InstanceLock, OfTwoStartsThatFindAFolderAtTheNameOneHoldsTheLock) {
  constexpr int kRounds = 20;
  constexpr auto kSlowStep = std::chrono::milliseconds(200);
  int two_holders = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const auto file = dir.path() / "instance.lock";
    test_support::plantBadFile(file, test_support::BadFile::folder);
    pid_t starts[2] = {};
    // Both starts end with the round, however it ends.
    const struct Ender {
      pid_t* starts;
      ~Ender() {
        for (int which = 0; which < 2; ++which) {
          if (starts[which] <= 0) continue;
          ::kill(starts[which], SIGKILL);
          ::waitpid(starts[which], nullptr, 0);
        }
      }
    } ender{starts};
    int gos[2] = {-1, -1};
    int reports[2] = {-1, -1};
    for (int which = 0; which < 2; ++which) {
      int go[2];
      int report[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(report), 0);
      starts[which] = ::fork();
      ASSERT_GE(starts[which], 0);
      if (starts[which] == 0) {
        ::close(go[1]);
        ::close(report[0]);
        if (which == 0) InstanceLock::setAfterLockHookForTesting([&] { std::this_thread::sleep_for(kSlowStep); });
        char start = 0;
        if (::read(go[0], &start, 1) != 1) ::_exit(2);
        const auto taken = InstanceLock::take(file);
        const StartResult result{taken.lock ? 'y' : 'n', taken.holder};
        [[maybe_unused]] const ssize_t written = ::write(report[1], &result, sizeof result);
        ::pause();  // holds what it took until the test ends it
        ::_exit(0);
      }
      ::close(go[0]);
      ::close(report[1]);
      gos[which] = go[1];
      reports[which] = report[0];
    }
    // The slow start first, so that it has seen the folder when the other one looks.
    ASSERT_EQ(::write(gos[0], "g", 1), 1);
    std::this_thread::sleep_for(kSlowStep / 4);
    ASSERT_EQ(::write(gos[1], "g", 1), 1);
    for (const int go : gos) ::close(go);
    StartResult results[2];
    for (int which = 0; which < 2; ++which) {
      EXPECT_EQ(::read(reports[which], &results[which], sizeof results[which]),
                static_cast<ssize_t>(sizeof results[which]));
      ::close(reports[which]);
    }
    const int held = (results[0].held == 'y') + (results[1].held == 'y');
    two_holders += held == 2;
    EXPECT_EQ(held, 1);
    for (int which = 0; which < 2; ++which) {
      if (results[which].held == 'n') {
        EXPECT_EQ(results[which].holder, starts[1 - which]);
      }
    }
  }
  EXPECT_EQ(two_holders, 0) << "rounds that ended with two holders, of " << kRounds;
}

// The data folder moved elsewhere with a link back at its name: the lock is taken in the folder
// the link names, and the writes of the running host that make sure their folder exists (the
// window placements, the virtual display's journal, through OwnDirectory) keep that folder and
// its link. A second start through the link is refused, so one host runs.
TEST(InstanceLock, TheDataFolderMovedBehindALinkKeepsTheLockForTheWholeRun) {
  TempDir home;
  const auto moved = home.path() / "disk" / "Kestrelvane";
  const auto data = home.path() / "share" / "Kestrelvane";
  std::filesystem::create_directories(moved);
  std::filesystem::create_directories(data.parent_path());
  std::filesystem::create_symlink(moved, data);
  const test_support::LogCapture log;

  auto running = InstanceLock::take(OwnDirectory::make(data, {}), "instance.lock");
  ASSERT_TRUE(running.lock) << std::strerror(running.error);
  EXPECT_TRUE(OwnDirectory::makeLast(data));
  EXPECT_TRUE(OwnDirectory::make(data.parent_path(), "Kestrelvane/secrets/protected", 0700));

  EXPECT_EQ(std::filesystem::symlink_status(data).type(), std::filesystem::file_type::symlink);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data.string() + ".damaged")));
  EXPECT_TRUE(std::filesystem::is_regular_file(moved / "instance.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(moved / "secrets" / "protected"));
  const auto second = InstanceLock::take(data / "instance.lock");
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_EQ(second.holder, ::getpid());
  EXPECT_FALSE(log.contains(" is a ")) << ::testing::PrintToString(log.lines());
}

class BadLockFiles : public ::testing::TestWithParam<test_support::BadFile> {};

// What cannot be the lock file is set aside, never followed nor waited on, and the lock is taken
// all the same.
TEST_P(BadLockFiles, AreSetAsideAndTheLockIsTaken) {
  TempDir dir;
  const auto file = dir.path() / "instance.lock";
  test_support::plantBadFile(file, GetParam(), "1");
  test_support::LogCapture log;
  InstanceLock::Taken taken;
  ASSERT_TRUE(test_support::returnsWithoutWaitingOn(file, [&] { taken = InstanceLock::take(file); }));
  ASSERT_TRUE(taken.lock) << taken.error;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_EQ(InstanceLock::take(file).holder, ::getpid());
  if (GetParam() != test_support::BadFile::damagedBytes) {
    EXPECT_TRUE(log.contains("instance.lock is not a regular file; set aside")) << ::testing::PrintToString(log.lines());
  }
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    EXPECT_EQ(std::filesystem::file_size(test_support::elsewhereFor(file)), 1u);
  }
}

// A folder with something in it where the lock file belongs, and one where an earlier such
// folder was set aside (or whatever else stands at the name a set-aside takes): the lock is still
// taken, so of two starts exactly one holds it.
TEST_P(BadLockFiles, BesideAnEarlierOneThatCannotBeReplacedAreSetAsideAndTheLockIsTaken) {
  TempDir dir;
  const auto file = dir.path() / "instance.lock";
  test_support::plantBadFile(file, test_support::BadFile::folder);
  test_support::plantBadFile(dir.path() / "instance.lock.damaged", GetParam(), "1");
  test_support::plantBadFile(dir.path() / "instance.lock.damaged-2", test_support::BadFile::folder);
  auto first = InstanceLock::take(file);
  ASSERT_TRUE(first.lock) << std::strerror(first.error);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  const auto second = InstanceLock::take(file);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.error, EWOULDBLOCK);
  EXPECT_EQ(second.holder, ::getpid());
}

INSTANTIATE_TEST_SUITE_P(Table, BadLockFiles, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

}  // namespace
}  // namespace kv::platform
