#include "platform/instance_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testing/bad_files.h"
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

class BadLockFiles : public ::testing::TestWithParam<test_support::BadFile> {};

// What cannot be the lock file is set aside, never followed nor waited on, and the lock is taken
// all the same.
TEST_P(BadLockFiles, AreSetAsideAndTheLockIsTaken) {
  TempDir dir;
  const auto file = dir.path() / "instance.lock";
  test_support::plantBadFile(file, GetParam(), "1");
  InstanceLock::Taken taken;
  ASSERT_TRUE(test_support::returnsWithoutWaitingOn(file, [&] { taken = InstanceLock::take(file); }));
  ASSERT_TRUE(taken.lock) << taken.error;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  EXPECT_EQ(InstanceLock::take(file).holder, ::getpid());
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
