#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "testing/bad_files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::BadFile;

constexpr std::string_view kLinkTargetText = "the file a link points to";

std::string textOfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The two ways a file of the program's own folders is written: replaced whole, or opened in place
// (truncated, as the launch marker and the record files are, or appended to, as the logs are).
enum class Writer { replace, openTruncating, openAppending };
constexpr Writer kWriters[] = {Writer::replace, Writer::openTruncating, Writer::openAppending};

class BadWritePlaces : public ::testing::TestWithParam<std::tuple<Writer, BadFile>> {};

// Whatever stands where a file of ours is written is never written through nor waited on: a
// whole-file replace puts the file there (a folder set aside with a log line), an open in place
// refuses it, and a file a link points to is left as it was.
TEST_P(BadWritePlaces, AreNeitherFollowedNorWaitedOn) {
  const Writer writer = std::get<0>(GetParam());
  const BadFile kind = std::get<1>(GetParam());
  test_support::TempDir dir;
  test_support::LogCapture log;
  const fs::path file = dir.path() / "own.json";
  test_support::plantBadFile(file, kind, kLinkTargetText);
  int result = 0;
  int error = 0;
  ASSERT_TRUE(test_support::returnsWithoutWaitingOn(file, [&] {
    if (writer == Writer::replace) {
      result = replaceFileAtomically(file, "new", 0600);
      return;
    }
    const int flags = O_WRONLY | O_CREAT | (writer == Writer::openTruncating ? O_TRUNC : O_APPEND);
    result = openRegularFileNoFollow(file.c_str(), flags, 0600);
    error = errno;
    if (result >= 0) ::close(result);
  })) << test_support::nameOf(kind) << " blocked the write";

  if (writer == Writer::replace) {
    EXPECT_EQ(result, 0) << std::strerror(result);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(textOfFile(file), "new");
    if (kind == BadFile::folder) {
      EXPECT_TRUE(fs::is_regular_file(dir.path() / "own.json.damaged" / "inside"));
      EXPECT_TRUE(log.contains("own.json is a folder; set aside")) << ::testing::PrintToString(log.lines());
    }
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, kind == BadFile::folder || kind == BadFile::fifo ? EISDIR : ELOOP) << std::strerror(error);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));  // left where it stands
  }
  if (kind == BadFile::linkElsewhere) {
    EXPECT_EQ(textOfFile(test_support::elsewhereFor(file)), kLinkTargetText);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadWritePlaces,
                         ::testing::Combine(::testing::ValuesIn(kWriters),
                                            ::testing::ValuesIn(test_support::kUnwritableFiles)),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(OpenRegularFileNoFollow, WritesARegularFileInPlace) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "sdk.log";
  std::ofstream(file) << "one\n";
  const int fd = openRegularFileNoFollow(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "two\n", 4), 4);
  ::close(fd);
  EXPECT_EQ(textOfFile(file), "one\ntwo\n");
}

class EarlierSetAside : public ::testing::TestWithParam<BadFile> {};

// Whatever was set aside before (a file, a link, a pipe, a folder) stays as it was: the next item
// set aside, of whatever kind, takes the first free name after it.
TEST_P(EarlierSetAside, IsKeptAndTheNextTakesAFreeName) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "instance.lock";
  test_support::plantBadFile(dir.path() / "instance.lock.damaged", GetParam(), kLinkTargetText);
  fs::create_directory(dir.path() / "instance.lock.damaged-2");  // empty
  const auto before = test_support::snapshotOf(dir.path());

  std::ofstream(file) << "set aside second";
  ASSERT_EQ(setAside(file), 0);
  test_support::plantBadFile(file, BadFile::folder);
  ASSERT_EQ(setAside(file), 0);
  std::ofstream(file) << "set aside fourth";
  ASSERT_EQ(setAside(file), 0);

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  auto after = test_support::snapshotOf(dir.path());
  EXPECT_EQ(textOfFile(dir.path() / "instance.lock.damaged-3"), "set aside second");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "instance.lock.damaged-4" / "inside"));
  EXPECT_EQ(textOfFile(dir.path() / "instance.lock.damaged-5"), "set aside fourth");
  for (const char* added : {"instance.lock.damaged-3", "instance.lock.damaged-4", "instance.lock.damaged-4/inside",
                            "instance.lock.damaged-5"}) {
    after.erase(added);
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Table, EarlierSetAside, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// With every name taken, nothing moves and nothing is replaced.
TEST(SetAside, LeavesTheItemWhereItStandsWhenEveryNameIsTaken) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "defaults.json";
  test_support::blockSetAside(file);
  std::ofstream(file) << "kept in place";
  EXPECT_EQ(setAside(file), EEXIST);
  EXPECT_EQ(textOfFile(file), "kept in place");
}

TEST(FileErrorText, NamesWhatStoodThere) {
  EXPECT_STREQ(fileErrorText(EISDIR), "not a regular file");
  EXPECT_STREQ(fileErrorText(ELOOP), "a link, not followed");
  EXPECT_STREQ(fileErrorText(ENOSPC), std::strerror(ENOSPC));
}

}  // namespace
}  // namespace kv::platform
