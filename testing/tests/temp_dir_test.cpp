// TempDir: its folder goes with it, and at the latest when its process exits, but only by the
// process that made it.

#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kv::test_support {
namespace {

namespace fs = std::filesystem;

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(TempDir, GoesWithEverythingInItWhenDestroyed) {
  fs::path kept;
  {
    TempDir folder;
    kept = folder.path();
    fs::create_directories(kept / "a/b");
    std::ofstream(kept / "a/b/file") << "x";
    fs::permissions(kept / "a", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_directory(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A test that ends through exit() (as a broken X connection ends it) passes no destructor, nor
// does a TempDir kept for the whole process; both folders still go.
TEST(TempDir, GoesWhenItsProcessExitsPastItsDestructor) {
  TempDir note;
  EXPECT_EXIT(
      {
        static TempDir* forever = new TempDir();
        TempDir on_stack;
        std::ofstream(note.path() / "paths") << forever->path().string() << "\n" << on_stack.path().string() << "\n";
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::ifstream in(note.path() / "paths");
  std::string forever, on_stack;
  ASSERT_TRUE(std::getline(in, forever) && std::getline(in, on_stack));
  EXPECT_FALSE(fs::exists(forever)) << forever;
  EXPECT_FALSE(fs::exists(on_stack)) << on_stack;
}

// A forked child that exits leaves its parent's folders alone.
TEST(TempDir, AForkedChildsExitLeavesItsParentsFolder) {
  TempDir mine;
  EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(mine.path()));
  std::ofstream(mine.path() / "still") << "here";
  EXPECT_EQ(firstLine(mine.path() / "still"), "here");
}

// A test process killed at its time-out leaves its folder; the next one to make a folder removes
// it, and leaves alone the folders of processes that still run.
TEST(TempDir, AKilledProcesssFolderGoesWithTheNextFolderMade) {
  TempDir note;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static TempDir* left = new TempDir();
    std::ofstream(note.path() / "left") << left->path().string() << "\n";
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Another test process running beside this one may have removed it already.
  const fs::path left = firstLine(note.path() / "left");
  ASSERT_FALSE(left.empty());

  TempDir next;
  EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_TRUE(fs::is_directory(note.path()));
}

}  // namespace
}  // namespace kv::test_support
