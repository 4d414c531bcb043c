#include "platform/secret_store_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/bad_files.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<fs::path> filesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

TEST(SecretStoreFile, DirectoriesArePrivateAndFilesOwnerOnly) {
  TempDir dir;
  const auto root = dir.path() / "kestrelvane" / "secrets";
  SecretStoreFile store(root);
  const mode_t old_umask = ::umask(0);  // even a permissive umask must not widen them
  EXPECT_EQ(store.add({"svc", "acct", true}, bytesOf("v")), kSecretSuccess);
  EXPECT_EQ(store.add({"svc", "acct", false}, bytesOf("v")), kSecretSuccess);
  ::umask(old_umask);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "protected"), 0700u);
  EXPECT_EQ(modeOf(root / "legacy"), 0700u);
  const auto files = filesUnder(root);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) EXPECT_EQ(modeOf(file), 0600u) << file;
}

TEST(SecretStoreFile, ANameTooLongToEscapeIsStoredUnderItsDigest) {
  TempDir dir;
  SecretStoreFile store(dir.path());
  const std::string account(300, 'a');
  ASSERT_EQ(store.add({"svc", account, true}, bytesOf("v")), kSecretSuccess);
  // SHA-256 of "svc", a NUL and the account: the name earlier versions wrote, so they are found.
  EXPECT_TRUE(fs::exists(dir.path() / "protected" /
                         "~142de1d3299c72e6a26bdf7a1783c51b5e97da640930468db6c8b1da38e91221.secret"));
  Bytes out;
  EXPECT_EQ(store.copy({"svc", account, true}, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("v"));
}

TEST(SecretStoreFile, TightensADirectoryLeftOpen) {
  TempDir dir;
  const auto root = dir.path() / "secrets";
  fs::create_directories(root / "protected");
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "protected", fs::perms::all);
  SecretStoreFile store(root);
  ASSERT_EQ(store.add({"svc", "acct", true}, bytesOf("v")), kSecretSuccess);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "protected"), 0700u);
}

TEST(SecretStoreFile, NoNameLeavesTheStoreDirectory) {
  TempDir dir;
  const auto root = dir.path() / "secrets";
  SecretStoreFile store(root);
  const std::vector<SecretQuery> rows = {
      {"..", "..", true},         {"../..", "x", true},      {"/", "/", true},
      {"a/../../b", "c", false},  {".", "", true},           {"", "..", false},
      {"%2F..", "%2e%2e", true},  {std::string(1000, '/'), std::string(1000, '.'), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service + " | " + row.account);
    const auto path = store.itemPath(row);
    EXPECT_EQ(path.parent_path(), root / (row.protected_store ? "protected" : "legacy"));
    const auto name = path.filename().string();
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_LE(name.size(), 255u);
    ASSERT_EQ(store.add(row, bytesOf("v")), kSecretSuccess);
  }
  // Nothing appeared outside the store.
  std::size_t outside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file() && entry.path().string().rfind(root.string(), 0) != 0) ++outside;
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_EQ(filesUnder(root).size(), rows.size());
}

TEST(SecretStoreFile, UnreadableItemIsAnIoErrorNotAMissingOne) {
  TempDir dir;
  SecretStoreFile store(dir.path());
  const SecretQuery item{"svc", "acct", true};
  fs::create_directories(store.itemPath(item));  // a directory where the item's file should be
  Bytes out = bytesOf("untouched");
  EXPECT_EQ(store.copy(item, out), kSecretIoError);
  EXPECT_EQ(out, bytesOf("untouched"));
}

// Whatever stands where an item's file belongs is neither written through nor waited on by an
// add: the item counts as there (its read is an I/O error), and a file a link points to stays as
// it was.
class BadSecretItemFiles : public ::testing::TestWithParam<test_support::BadFile> {};

TEST_P(BadSecretItemFiles, AreNeitherWrittenThroughNorWaitedOn) {
  TempDir dir;
  SecretStoreFile store(dir.path());
  const SecretQuery item{"svc", "acct", true};
  fs::create_directories(store.itemPath(item).parent_path());
  test_support::plantBadFile(store.itemPath(item), GetParam(), "elsewhere");
  SecretStatus added = kSecretSuccess;
  ASSERT_TRUE(test_support::returnsWithoutWaitingOn(store.itemPath(item),
                                                    [&] { added = store.add(item, bytesOf("new")); }));
  EXPECT_EQ(added, kSecretDuplicateItem);
  Bytes out;
  EXPECT_EQ(store.copy(item, out), kSecretIoError);
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    std::ifstream in(test_support::elsewhereFor(store.itemPath(item)));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "elsewhere");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadSecretItemFiles, ::testing::ValuesIn(test_support::kUnwritableFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST(SecretStoreFile, UnwritableStoreIsAnIoError) {
  TempDir dir;
  const auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  SecretStoreFile store(blocker / "secrets");  // its parent is a regular file
  Bytes out;
  EXPECT_EQ(store.add({"svc", "acct", true}, bytesOf("v")), kSecretIoError);
  EXPECT_EQ(store.copy({"svc", "acct", true}, out), kSecretItemNotFound);
}

TEST(SecretStoreFile, ItemsPersistAcrossInstances) {
  TempDir dir;
  ASSERT_EQ(SecretStoreFile(dir.path()).add({"svc", "acct", false}, bytesOf("kept")), kSecretSuccess);
  Bytes out;
  EXPECT_EQ(SecretStoreFile(dir.path()).copy({"svc", "acct", false}, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("kept"));
}

// A value that says whether it arrived whole: its generation and length up front, and every
// later byte derived from the generation.
Bytes generationValue(std::uint32_t generation) {
  Bytes value(48 * 1024 + generation % 4096);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>((generation * 131 + i) % 251);
  for (int i = 0; i < 4; ++i) value[i] = static_cast<std::uint8_t>(generation >> (8 * i));
  return value;
}

bool isWholeGenerationValue(const Bytes& value) {
  if (value.size() < 4) return false;
  std::uint32_t generation = 0;
  for (int i = 0; i < 4; ++i) generation |= static_cast<std::uint32_t>(value[i]) << (8 * i);
  return value == generationValue(generation);
}

TEST(SecretStoreFile, AKilledWriterLeavesOldOrNewValueNeverATornOne) {
  TempDir dir;
  const SecretQuery churned{"svc", "churned", true};
  const SecretQuery stable{"svc", "stable", true};
  SecretStoreFile store(dir.path());
  ASSERT_EQ(store.add(stable, generationValue(7)), kSecretSuccess);
  ASSERT_EQ(store.add(churned, generationValue(0)), kSecretSuccess);

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      SecretStoreFile writer(dir.path());
      for (std::uint32_t generation = 1;; ++generation) {
        // Replacing an item is a remove and an add, as the keychain helpers do it.
        writer.remove(churned);
        writer.add(churned, generationValue(generation + 10000u * static_cast<std::uint32_t>(round)));
        const char tick = 1;
        if (::write(progress[1], &tick, 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    // Let the child complete a varying number of writes, then kill it wherever it is.
    char tick;
    for (int i = 0; i <= round; ++i) ASSERT_EQ(::read(progress[0], &tick, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(progress[0]);

    Bytes out;
    const SecretStatus result = store.copy(churned, out);
    if (result == kSecretSuccess) {
      EXPECT_TRUE(isWholeGenerationValue(out)) << "torn value of " << out.size() << " bytes";
    } else {
      EXPECT_EQ(result, kSecretItemNotFound);  // killed between the remove and the add
    }
    ASSERT_EQ(store.copy(stable, out), kSecretSuccess);
    EXPECT_EQ(out, generationValue(7));
  }
}

TEST(SecretStoreFile, OfRacingAddersExactlyOneWins) {
  TempDir dir;
  const SecretQuery item{"svc", "identity", true};
  constexpr int kAdders = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kAdders; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char start;
      if (::read(go[0], &start, 1) != 0) ::_exit(100);  // all start when the pipe closes
      const SecretStatus status = SecretStoreFile(dir.path()).add(item, bytesOf("adder " + std::to_string(i)));
      ::_exit(status == kSecretSuccess ? 0 : status == kSecretDuplicateItem ? 1 : 2);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kAdders; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), 1);
    if (WEXITSTATUS(status) == 0) {
      ++winners;
      winner = i;
    }
  }
  EXPECT_EQ(winners, 1);
  Bytes out;
  ASSERT_EQ(SecretStoreFile(dir.path()).copy(item, out), kSecretSuccess);
  EXPECT_EQ(out, bytesOf("adder " + std::to_string(winner)));
  EXPECT_EQ(filesUnder(dir.path()).size(), 1u);  // no temporary file left behind
}

TEST(SecretStoreFile, AbandonedTemporaryFilesAreClearedOnlyWhenOld) {
  TempDir dir;
  const SecretQuery item{"svc", "acct", true};
  ASSERT_EQ(SecretStoreFile(dir.path()).add(item, bytesOf("v")), kSecretSuccess);
  const auto store_dir = dir.path() / "protected";
  const auto old_temp = store_dir / ".svc@acct.secret.tmp-AbC123";
  const auto fresh_temp = store_dir / ".svc@acct.secret.tmp-XyZ789";
  { std::ofstream(old_temp) << "half a secr"; }
  { std::ofstream(fresh_temp) << "half a secr"; }
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_temp.c_str(), two_hours_ago, 0), 0);
  SecretStoreFile reopened(dir.path());
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(fresh_temp));  // may belong to a writer still at work
  Bytes out;
  EXPECT_EQ(reopened.copy(item, out), kSecretSuccess);
}

struct DirectoryRow {
  const char* name;
  const char* override_dir;
  const char* xdg_data_home;
  const char* home;
  const char* expected;
};

// Names the row in test listings.
void PrintTo(const DirectoryRow& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class SecretDirectory : public ::testing::TestWithParam<DirectoryRow> {};

TEST_P(SecretDirectory, FollowsOverrideThenXdgThenHome) {
  const auto& row = GetParam();
  EXPECT_EQ(defaultSecretDirectory(row.override_dir, row.xdg_data_home, row.home ? row.home : ""),
            fs::path(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecretDirectory,
    ::testing::Values(DirectoryRow{"override", "/tmp/kv", "/x", "/home/u", "/tmp/kv/secrets"},
                      DirectoryRow{"xdg", nullptr, "/x/data", "/home/u", "/x/data/kestrelvane/secrets"},
                      DirectoryRow{"home", nullptr, nullptr, "/home/u", "/home/u/.local/share/kestrelvane/secrets"},
                      DirectoryRow{"empty_override_ignored", "", nullptr, "/home/u",
                                   "/home/u/.local/share/kestrelvane/secrets"},
                      DirectoryRow{"relative_xdg_ignored", nullptr, "rel/data", "/home/u",
                                   "/home/u/.local/share/kestrelvane/secrets"},
                      DirectoryRow{"no_home", nullptr, nullptr, nullptr, ""}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kv::platform
