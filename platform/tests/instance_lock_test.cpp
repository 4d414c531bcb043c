#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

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

// Two starts that find something other than a file at the lock's name both set it aside. The one
// that is later about it can move away the file the earlier one has just made and locked; the
// earlier one must then notice that its lock guards nothing and take it again on what the name
// holds now, so that of the two exactly one runs. The other start's step is played here between
// the lock and its check.
TEST(InstanceLock, ALockFileMovedAwayWhileItIsTakenIsTakenAgain) {
  const pid_t kOtherStart = 4242;  // the process id the other start writes into its file
  enum class Then { nothing, folder, otherStartsLockedFile };
  const struct {
    const char* name;
    Then then;         // what stands at the name once the file was moved away
    bool every_time;   // the file is moved away at every take, not only the first
  } rows[] = {
      {"nothing left at the name", Then::nothing, false},
      {"a folder put at the name", Then::folder, false},
      {"the other start's file, locked by it", Then::otherStartsLockedFile, false},
      {"moved away at every take", Then::nothing, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto file = dir.path() / "instance.lock";
    test_support::plantBadFile(file, test_support::BadFile::folder);
    test_support::LogCapture log;
    int moves = 0;
    int other_start = -1;
    InstanceLock::setAfterLockHookForTesting([&] {
      if (moves > 0 && !row.every_time) return;
      ++moves;
      const auto aside = dir.path() / ("instance.lock.moved-" + std::to_string(moves));
      ASSERT_EQ(::rename(file.c_str(), aside.c_str()), 0) << std::strerror(errno);
      if (row.then == Then::folder) test_support::plantBadFile(file, test_support::BadFile::folder);
      if (row.then == Then::otherStartsLockedFile) {
        // An open file description of its own: its lock keeps this one's out, as a process's would.
        other_start = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(other_start, 0);
        ASSERT_EQ(::flock(other_start, LOCK_EX | LOCK_NB), 0);
        const std::string pid = std::to_string(kOtherStart) + "\n";
        ASSERT_EQ(::write(other_start, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
      }
    });
    auto taken = InstanceLock::take(file);
    InstanceLock::setAfterLockHookForTesting(nullptr);
    EXPECT_TRUE(log.contains("instance.lock was moved away while its lock was taken; taking it again"))
        << ::testing::PrintToString(log.lines());
    if (row.every_time) {
      EXPECT_FALSE(taken.lock);
      EXPECT_EQ(taken.error, EBUSY);
      EXPECT_LE(moves, 10) << "it must give up";
    } else if (row.then == Then::otherStartsLockedFile) {
      EXPECT_FALSE(taken.lock);
      EXPECT_EQ(taken.error, EWOULDBLOCK);
      EXPECT_EQ(taken.holder, kOtherStart);
    } else {
      ASSERT_TRUE(taken.lock) << std::strerror(taken.error);
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
      // The lock is on the file the name holds: another start is refused and told who holds it.
      const auto second = InstanceLock::take(file);
      EXPECT_FALSE(second.lock);
      EXPECT_EQ(second.error, EWOULDBLOCK);
      EXPECT_EQ(second.holder, ::getpid());
    }
    if (other_start >= 0) ::close(other_start);
  }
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
