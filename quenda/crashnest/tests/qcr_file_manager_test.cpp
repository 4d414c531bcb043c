/*
 * Checks how crash data is stored on disk: the directory layout under the XDG cache, and moving,
 * removing and listing entries. It also covers the launch marker, including unwritable or linked
 * entries at its path, detection of a previous crash, execution identifiers, and reading a report
 * from record files written with the QCRFile calls. The fixture points HOME and XDG_CACHE_HOME at
 * a private directory inside the test host's root and restores the earlier values afterwards.
 * Every path the manager builds therefore lands under that private home.
 */
#include "quenda/crashnest/qcr_file_manager.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "testing/bad_files.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;

// A private XDG home and a host whose bundle identifier holds a "/".
class CrashStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    QNDHostInfo info = host_.info();
    info.main_bundle.bundle_identifier = "dev.kestrelvane/host";
    host_.install(info);
    for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
      // Values are saved before each variable is unset, so TearDown can put them back.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    // Only variables that were set before the test are restored, so the rest stay unset.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::string>> saved_;

  testing::TestHost host_;
  // home_ depends on host_, which is declared earlier and so is constructed first.
  fs::path home_ = host_.root() / "home";
};

TEST_F(CrashStorage, PathsFollowTheLayout) {
  QCRFileManager manager;
  // The root is built from XDG_CACHE_HOME, then "com.crashnest.data", then the bundle identifier
  // with its slash turned into an underscore.
  const std::string root = (home_ / "cache" / "com.crashnest.data" / "dev.kestrelvane_host").string();
  EXPECT_EQ(manager.pathNamespace(), "dev.kestrelvane_host");
  EXPECT_EQ(manager.rootPath(), root);
  EXPECT_EQ(manager.versionedPath(), root + "/v5");
  EXPECT_EQ(manager.settingsDirectoryPath(), root + "/v5/settings");
  EXPECT_EQ(manager.settingsFilePath(), root + "/v5/settings/settings.json");
  EXPECT_EQ(manager.settingsCacheKeyPath(), root + "/v5/settings/cache-key.json");
  EXPECT_EQ(manager.structurePath(), root + "/v5/reports");
  EXPECT_EQ(manager.activePath(), root + "/v5/reports/active");
  EXPECT_EQ(manager.processingPath(), root + "/v5/reports/processing");
  EXPECT_EQ(manager.preparedPath(), root + "/v5/reports/prepared");
  EXPECT_EQ(QCRLaunchMarkerModel(manager).launchFailureMarkerPath(), root + "/v5/reports/launchmarker");

  ASSERT_TRUE(manager.createReportDirectories());
  for (const auto& path : {manager.activePath(), manager.processingPath(), manager.preparedPath()}) {
    EXPECT_TRUE(fs::is_directory(path)) << path;
    // Masking with perms::all drops any special bits, so only the 0755 mode is compared.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755)) << path;
  }
  // The identifier becomes a directory under active, which is created and its path returned.
  const auto report = manager.setupNewPathForExecutionIdentifier("abc");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, root + "/v5/reports/active/abc");
  EXPECT_TRUE(fs::is_directory(*report));
}

TEST_F(CrashStorage, AMoveOntoAnEntryOfTheSameNameFails) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  // value() throws if no path comes back, which fails the test.
  const std::string active = manager.setupNewPathForExecutionIdentifier("r1").value();
  ASSERT_TRUE(manager.createFileAtPath(active + "/metadata.qcrrecord", "x"));

  // An empty directory of the same name in the target: rename() alone would replace it.
  ASSERT_TRUE(manager.createDirectoryAtPath(manager.processingPath() + "/r1"));
  // The move fails, writes "Failed to move file: " to the log and leaves the source with its file
  // in place.
  EXPECT_FALSE(manager.moveItemAtPath(active, manager.processingPath()));
  EXPECT_TRUE(host_.log().contains("Failed to move file: ")) << host_.log().allText();
  EXPECT_TRUE(fs::exists(active + "/metadata.qcrrecord"));

  ASSERT_TRUE(manager.removeItemAtPath(manager.processingPath() + "/r1"));
  // The destination is a parent directory: the moved entry keeps its last path component, "r1",
  // and the source no longer exists.
  EXPECT_TRUE(manager.moveItemAtPath(active, manager.processingPath()));
  EXPECT_TRUE(fs::exists(manager.processingPath() + "/r1/metadata.qcrrecord"));
  EXPECT_FALSE(fs::exists(active));

  // A missing source path is refused with its own log line. Removing a missing file logs the path
  // it was given.
  EXPECT_FALSE(manager.moveItemAtPath(std::nullopt, manager.preparedPath()));
  EXPECT_TRUE(host_.log().contains("Failed to move file, inputs invalid"));
  EXPECT_FALSE(manager.removeItemAtPath(std::nullopt));
  EXPECT_FALSE(manager.removeItemAtPath(manager.preparedPath() + "/missing"));
  EXPECT_TRUE(host_.log().contains("Failed to remove file " + manager.preparedPath() + "/missing: "));
}

TEST_F(CrashStorage, ListingsSkipHiddenEntries) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  // Names starting with a dot, .DS_Store among them, are left out of every listing.
  for (const char* name : {"b.qcrrecord", ".hidden", "a", ".DS_Store"}) {
    ASSERT_TRUE(manager.createFileAtPath(manager.activePath() + "/" + name, ""));
  }
  std::vector<std::pair<std::string, std::string>> seen;
  // The extension comes without its dot, and is empty for a name with none.
  manager.enumerateFilesInDirectory(manager.activePath(), [&](const std::string& path, const std::string& extension) {
    seen.emplace_back(fs::path(path).filename().string(), extension);
  });
  // Both listings are sorted before comparing, so the test does not depend on directory order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b.qcrrecord", "qcrrecord"}}));
  auto contents = manager.activePathContents();
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{manager.activePath() + "/a", manager.activePath() + "/b.qcrrecord"}));
  // A missing directory lists as empty rather than failing.
  EXPECT_TRUE(manager.contentsOfDirectory(manager.activePath() + "/missing").empty());
  EXPECT_TRUE(manager.preparedPathContents().empty());
}

TEST_F(CrashStorage, LaunchMarkerIsAbsentThenPresent) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  QCRLaunchMarkerModel marker(manager);
  EXPECT_FALSE(marker.launchFailureMarkerPresent());
  // The call reports whether the marker was already there, and creates it when it was not. The new
  // marker is an empty file.
  EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());
  EXPECT_TRUE(marker.launchFailureMarkerPresent());
  EXPECT_EQ(fs::file_size(marker.launchFailureMarkerPath()), 0u);
  EXPECT_TRUE(marker.checkForAndCreateLaunchMarker());
  EXPECT_TRUE(marker.removeLaunchFailureMarker());
  EXPECT_FALSE(marker.launchFailureMarkerPresent());
}

class BadLaunchMarkers : public CrashStorage, public ::testing::WithParamInterface<test_support::BadFile> {};

// Whatever stands where the launch marker is written at every start (steps 4 and 5 of the launch
// sequence) is neither written through nor waited on: it is set aside, the marker is made, and
// a file a link pointed to stays as it was.
TEST_P(BadLaunchMarkers, AreSetAsideAndTheMarkerIsMade) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  QCRLaunchMarkerModel marker(manager);
  const fs::path path = marker.launchFailureMarkerPath();
  constexpr std::string_view kElsewhere = "ninety bytes of somebody else's file";
  // A bad entry of the row's kind is planted at the marker path. For a link, the target gets the
  // kElsewhere bytes.
  test_support::plantBadFile(path, GetParam(), kElsewhere);
  bool made = false;
  // The helper fails the test if the block waits on the planted path, for instance on a pipe.
  ASSERT_TRUE(test_support::returnsWithoutWaitingOn(path, [&] {
    marker.checkForAndCreateLaunchMarker();
    made = marker.createLaunchFailureMarker();
  })) << test_support::nameOf(GetParam()) << " blocked the start";
  EXPECT_TRUE(made);
  // symlink_status keeps a link from passing for a regular file. The planted entry has been moved
  // to the path with ".damaged" appended.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path.string() + ".damaged")));
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    // When a link was planted, the file it points to keeps its original bytes.
    EXPECT_EQ(platform::readWholeFile(test_support::elsewhereFor(path)).bytes, kElsewhere);
  }
  EXPECT_TRUE(marker.removeLaunchFailureMarker());
  EXPECT_FALSE(marker.launchFailureMarkerPresent());
}

INSTANTIATE_TEST_SUITE_P(Table, BadLaunchMarkers, ::testing::ValuesIn(test_support::kUnwritableFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// A link put where the launch marker belongs before each of four starts: each start sets its
// link aside under a name of its own, and every one of them is kept as it was.
TEST_F(CrashStorage, LaunchMarkerLinksOfFourStartsAreEachKept) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  QCRLaunchMarkerModel marker(manager);
  const fs::path path = marker.launchFailureMarkerPath();
  std::set<fs::path> planted;
  for (int start = 1; start <= 4; ++start) {
    const fs::path elsewhere = home_ / ("notes-" + std::to_string(start) + ".txt");
    std::ofstream(elsewhere) << "notes " << start;
    // Whatever the previous start left at the path is replaced by a new link to this start's notes
    // file.
    fs::remove(path);
    fs::create_symlink(elsewhere, path);
    planted.insert(elsewhere);
    marker.checkForAndCreateLaunchMarker();
    ASSERT_TRUE(marker.createLaunchFailureMarker());
    ASSERT_TRUE(marker.removeLaunchFailureMarker());
  }
  std::set<fs::path> kept;
  // Set-aside entries get numbered names: ".damaged", then ".damaged-2" and so on. The error_code
  // overload turns a missing entry into an empty path, which then breaks the set comparison.
  for (const std::string suffix : {".damaged", ".damaged-2", ".damaged-3", ".damaged-4"}) {
    std::error_code error;
    kept.insert(fs::read_symlink(path.string() + suffix, error));
  }
  EXPECT_EQ(kept, planted);
  for (const fs::path& elsewhere : planted) {
    EXPECT_EQ(platform::readWholeFile(elsewhere).bytes, "notes " + elsewhere.stem().string().substr(6));
  }
}

TEST_F(CrashStorage, ThePreviousCrashIsTheMarkerAsFirstSeen) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createDirectoryAtPath(manager.rootPath()));
  ASSERT_TRUE(manager.createFileAtPath(manager.rootPath() + "/previously-crashed", ""));
  EXPECT_TRUE(manager.didCrashOnPreviousExecution());
  ASSERT_TRUE(manager.removeItemAtPath(manager.rootPath() + "/previously-crashed"));
  // Both answers stay true after the file is removed, so this manager keeps what it first saw. A
  // manager built when no file is present answers false.
  EXPECT_TRUE(manager.didCrashOnPreviousExecution());
  EXPECT_TRUE(manager.crashFileMarkerExists());

  QCRFileManager without_marker;
  EXPECT_FALSE(without_marker.didCrashOnPreviousExecution());
}

TEST(QCRExecutionIdentifier, Is32LowercaseHexDigits) {
  const QCRExecutionIdentifierModel first, second;
  // Each identifier must be exactly 32 lowercase hex digits, and two models must get different
  // ones.
  for (const auto& id : {first.executionID, second.executionID}) {
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  }
  EXPECT_NE(first.executionID, second.executionID);
}

void writeRecord(const std::string& path, const std::function<void(QCRFile*)>& body) {
  QCRFile file;
  // ASSERT in a void helper returns only from the helper. The test body goes on afterwards.
  ASSERT_TRUE(QCRFileInitWithPath(&file, path.c_str(), false));
  body(&file);
  ASSERT_TRUE(QCRFileClose(&file));
}

void writeSection(const std::string& path, const char* section, const std::function<void(QCRFile*)>& body) {
  // Wraps the body's entries in one named section holding a single hash.
  writeRecord(path, [&](QCRFile* f) {
    QCRFileWriteSectionStart(f, section);
    QCRFileWriteHashStart(f);
    body(f);
    QCRFileWriteHashEnd(f);
    QCRFileWriteSectionEnd(f);
  });
}

TEST_F(CrashStorage, AReportIsReadFromItsDirectory) {
  QCRFileManager manager;
  ASSERT_TRUE(manager.createReportDirectories());
  const QCRExecutionIdentifierModel execution;
  const std::string path = manager.setupNewPathForExecutionIdentifier(execution.executionID).value();

  // No metadata yet: no report.
  EXPECT_FALSE(QCRInternalReport::reportWithPath(path));
  EXPECT_TRUE(host_.log().contains("Unable to read identifier at path " + path));
  writeSection(path + "/metadata.qcrrecord", "identity", [](QCRFile* f) {
    QCRFileWriteHashEntryString(f, "generator", "Crashnest macOS SDK/13.1.1");
    QCRFileWriteHashEntryUint64(f, "started_at", 1700000000);
  });
  // Metadata without a session_id still gives no report.
  EXPECT_FALSE(QCRInternalReport::reportWithPath(path));

  // The new metadata is written under a temporary name and renamed over the old file, replacing it
  // in one step.
  writeSection(path + "/metadata.qcrrecord.new", "identity", [&](QCRFile* f) {
    QCRFileWriteHashEntryUint64(f, "started_at", 1700000000);
    QCRFileWriteHashEntryString(f, "session_id", "recorded-id");
  });
  fs::rename(path + "/metadata.qcrrecord.new", path + "/metadata.qcrrecord");
  auto report = QCRInternalReport::reportWithPath(path);
  ASSERT_TRUE(report);
  // The identifier comes from session_id, the directory name from the last path component, and the
  // creation date from started_at.
  EXPECT_EQ(report->identifier(), "recorded-id");
  EXPECT_EQ(report->directoryName(), execution.executionID);
  EXPECT_EQ(report->metadataPath(), path + "/metadata.qcrrecord");
  EXPECT_EQ(report->binaryImagePath(), path + "/binary_images.qcrrecord");
  EXPECT_EQ(report->dateCreated(), Date::fromUnix(1700000000));
  EXPECT_FALSE(report->hasAnyEvents());
  EXPECT_FALSE(report->isCrash());
  EXPECT_FALSE(report->crashedOnDate());

  writeSection(report->pathForContentFile("errors_a.qcrrecord"), "error", [](QCRFile* f) {
    QCRFileWriteHashEntryInt64(f, "code", -1);
  });
  // An errors file counts as an event but not as a crash.
  EXPECT_TRUE(report->hasAnyEvents());
  EXPECT_FALSE(report->isCrash());

  writeSection(report->pathForContentFile("signal.qcrrecord"), "signal", [](QCRFile* f) {
    QCRFileWriteHashEntryUint64(f, "number", 11);
    QCRFileWriteHashEntryUint64(f, "time", 1700000100);
  });
  EXPECT_TRUE(report->isCrash());
  // A signal file makes the report a crash, dated from its time entry: 1700000100.
  EXPECT_EQ(report->crashedOnDate(), Date::fromUnix(1700000100));
  writeSection(report->pathForContentFile("mach_exception.qcrrecord"), "mach_exception", [](QCRFile* f) {
    QCRFileWriteHashEntryUint64(f, "time", 1700000200);
  });
  // With both files present, the crash date is the mach_exception time.
  EXPECT_EQ(report->crashedOnDate(), Date::fromUnix(1700000200));

  std::vector<std::string> files;
  report->enumerateSymbolicatableFilesInContent([&](const std::string& file) { files.push_back(file); });
  // The four names come back in a fixed order, including exception and custom_fatal, which were
  // never written, so the list does not depend on which files exist.
  EXPECT_EQ(files, (std::vector<std::string>{path + "/exception.qcrrecord", path + "/mach_exception.qcrrecord",
                                             path + "/signal.qcrrecord", path + "/custom_fatal.qcrrecord"}));

  // Moved, the report keeps its identifier and follows its new path.
  ASSERT_TRUE(manager.moveItemAtPath(path, manager.processingPath()));
  // After the move the report's path is updated by hand. isCrash then reads the files at the new
  // location.
  report->setPath(manager.processingPath() + "/" + report->directoryName());
  EXPECT_TRUE(report->isCrash());

  // The two-argument form needs both a path and an identifier. Given both, the report takes the
  // identifier it was handed, with no metadata read at "/p".
  EXPECT_FALSE(QCRInternalReport::reportWithPath(std::nullopt, std::string("id")));
  EXPECT_FALSE(QCRInternalReport::reportWithPath(std::string("/p"), std::nullopt));
  EXPECT_EQ(QCRInternalReport::reportWithPath(std::string("/p"), std::string("id"))->identifier(), "id");
}

}  // namespace
}  // namespace kv::quenda
