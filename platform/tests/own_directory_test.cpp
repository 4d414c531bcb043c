// The folders of the program's own stores with something else standing in one's place: the store
// works with a folder of its own there, what stood there is set aside, and a folder or file a link
// named keeps its names, bytes and modes. At a top folder, a link that names a folder is the
// person's and is followed.

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/defaults_file.h"
#include "platform/own_directory.h"
#include "platform/secret_store_file.h"
#include "testing/bad_files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::BadFolder;
using test_support::TempDir;

struct ForeignFolderRow {
  const char* folder;  // below the data folder
  BadFolder kind;
};

void PrintTo(const ForeignFolderRow& row, std::ostream* out) {
  *out << test_support::nameOf(row.kind) << " at \"" << row.folder << "\"";
}

std::string rowName(const ::testing::TestParamInfo<ForeignFolderRow>& row_info) {
  return fs::path(row_info.param.folder).filename().string() + "_" + test_support::wordOf(row_info.param.kind);
}

std::vector<ForeignFolderRow> rowsFor(std::initializer_list<const char*> folders) {
  std::vector<ForeignFolderRow> rows;
  for (const char* folder : folders) {
    for (const BadFolder kind : test_support::kBadFolders) rows.push_back({folder, kind});
  }
  return rows;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A link's target also holds what a writer killed midway would have left: a hidden temporary
// file, old enough for a start's clean-up.
void plant(const fs::path& place, BadFolder kind, const fs::path& elsewhere) {
  test_support::plantBadFolder(place, kind, elsewhere);
  const fs::path temp = elsewhere / "documents" / ".letter.txt.tmp-Ab12Cd";
  std::ofstream(temp) << "draft";
  fs::last_write_time(temp, fs::file_time_type::clock::now() - std::chrono::hours(48));
}

// A folder of its own at `place`, what stood there kept beside it, and a line that says so.
void expectSetAside(const fs::path& place, const test_support::LogCapture& log) {
  EXPECT_EQ(fs::symlink_status(place).type(), fs::file_type::directory);
  EXPECT_NE(fs::symlink_status(place.string() + ".damaged").type(), fs::file_type::not_found);
  EXPECT_TRUE(log.contains(place.string() + " is a ")) << place;
}

class ForeignItemAtSecretFolder : public ::testing::TestWithParam<ForeignFolderRow> {};

TEST_P(ForeignItemAtSecretFolder, IsSetAsideAndWhatALinkNamesIsLeftAlone) {
  TempDir data;
  TempDir elsewhere;
  const fs::path place = data.path() / GetParam().folder;
  plant(place, GetParam().kind, elsewhere.path());
  const auto before = test_support::snapshotOf(elsewhere.path());
  const test_support::LogCapture log;

  SecretStoreFile store(data.path() / "secrets");
  EXPECT_EQ(store.add({"svc", "acct", true}, bytesOf("key")), kSecretSuccess);
  EXPECT_EQ(store.add({"svc", "acct", false}, bytesOf("old")), kSecretSuccess);
  Bytes value;
  EXPECT_EQ(store.copy({"svc", "acct", true}, value), kSecretSuccess);
  EXPECT_EQ(value, bytesOf("key"));

  EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), before);
  expectSetAside(place, log);
  EXPECT_EQ(modeOf(place), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignItemAtSecretFolder,
                         ::testing::ValuesIn(rowsFor({"secrets", "secrets/protected", "secrets/legacy"})), rowName);

class ForeignItemAtDefaultsFolder : public ::testing::TestWithParam<ForeignFolderRow> {};

// The defaults' folder is a top folder: a link there that names a folder is the person's (a
// dotfiles folder) and is followed; anything else is set aside as below the top.
TEST_P(ForeignItemAtDefaultsFolder, IsSetAsideOrALinkToAFolderFollowedAndWhatALinkNamesIsKept) {
  TempDir config;
  TempDir elsewhere;
  const fs::path place = config.path() / GetParam().folder;
  plant(place, GetParam().kind, elsewhere.path());
  auto expected = test_support::snapshotOf(elsewhere.path());
  const test_support::LogCapture log;

  {
    DefaultsFile defaults(place / "defaults.json");
    defaults.set("shown", std::string("yes"));
    EXPECT_EQ(defaults.lastWriteError(), 0);
  }
  EXPECT_EQ(DefaultsFile(place / "defaults.json").string("shown"), "yes");

  if (GetParam().kind != BadFolder::linkToFolder) {
    EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), expected);
    expectSetAside(place, log);
    return;
  }
  // The settings live in the folder the link names, beside what was there; only the writer's
  // abandoned temporary file is gone.
  EXPECT_EQ(fs::symlink_status(place).type(), fs::file_type::symlink);
  EXPECT_EQ(fs::symlink_status(place.string() + ".damaged").type(), fs::file_type::not_found);
  EXPECT_FALSE(log.contains(" is a ")) << ::testing::PrintToString(log.lines());
  expected.erase("documents/.letter.txt.tmp-Ab12Cd");
  auto found = test_support::snapshotOf(elsewhere.path());
  EXPECT_NE(found["documents/defaults.json"].find("\"shown\""), std::string::npos) << found["documents/defaults.json"];
  found.erase("documents/defaults.json");
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignItemAtDefaultsFolder, ::testing::ValuesIn(rowsFor({"kestrelvane"})),
                         rowName);

// A link at a top folder that names nothing (the folder it named is on a disk that is not
// attached) is left as it is, and nothing is made in its place.
TEST(TopFolder, ALinkThatNamesNothingIsLeftAsItIs) {
  TempDir base;
  const fs::path place = base.path() / "Kestrelvane";
  fs::create_symlink(base.path() / "unplugged" / "Kestrelvane", place);
  const test_support::LogCapture log;
  const OwnDirectory folder = OwnDirectory::make(base.path(), "Kestrelvane/secrets");
  EXPECT_FALSE(folder);
  EXPECT_EQ(folder.error(), ENOENT);
  EXPECT_EQ(fs::read_symlink(place), base.path() / "unplugged" / "Kestrelvane");
  EXPECT_FALSE(fs::exists(base.path() / "unplugged"));
  EXPECT_EQ(fs::symlink_status(place.string() + ".damaged").type(), fs::file_type::not_found);
  EXPECT_TRUE(log.contains(place.string() + " is a link to a folder that is not there; left as it is"))
      << ::testing::PrintToString(log.lines());
}

// The secrets' folder is below the data folder: a link there is not the program's folder, for
// reads and removals as for writes. The key and sign-in it names are neither read nor removed,
// and the first write sets the link aside and keeps its own folder.
TEST(SecretsFolder, ALinkThereIsNeitherReadNorRemovedThroughAndAWriteSetsItAside) {
  TempDir data;
  TempDir elsewhere;
  for (const bool protected_store : {true, false}) {
    const SecretQuery query{"svc", "acct", protected_store};
    SecretStoreFile(elsewhere.path() / "secrets").add(query, bytesOf("theirs"));
  }
  fs::create_symlink(elsewhere.path() / "secrets", data.path() / "secrets");
  const auto before = test_support::snapshotOf(elsewhere.path());
  const test_support::LogCapture log;

  SecretStoreFile store(data.path() / "secrets");
  Bytes value;
  EXPECT_EQ(store.copy({"svc", "acct", true}, value), kSecretItemNotFound);
  EXPECT_EQ(store.remove({"svc", "acct", false}), kSecretItemNotFound);
  EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), before);
  EXPECT_EQ(fs::symlink_status(data.path() / "secrets").type(), fs::file_type::symlink);

  EXPECT_EQ(store.add({"svc", "acct", true}, bytesOf("ours")), kSecretSuccess);
  EXPECT_EQ(store.copy({"svc", "acct", true}, value), kSecretSuccess);
  EXPECT_EQ(value, bytesOf("ours"));
  EXPECT_EQ(store.remove({"svc", "acct", true}), kSecretSuccess);
  EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), before);
  expectSetAside(data.path() / "secrets", log);
  EXPECT_EQ(fs::read_symlink(data.path() / "secrets.damaged"), elsewhere.path() / "secrets");
}

}  // namespace
}  // namespace kv::platform
