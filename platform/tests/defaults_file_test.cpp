/*
 * Exercises DefaultsFile, a Defaults store kept as JSON at a given path. Values written by one
 * instance are read back by a new instance on the same path, and kinds plain JSON cannot hold
 * (data, dates, infinities and NaN, dictionaries whose keys start with '$') come back as the same
 * kind. Damaged or unsafe files read as empty and are moved aside under a .damaged name on the
 * first change. readText and writeText go straight to disk, so tests check the bytes without going
 * through the class. Last, a table pins how defaultDefaultsFile picks a path from an override
 * directory, an XDG config home and a home directory.
 */
#include "platform/defaults_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "testing/bad_files.h"
#include "testing/temp_dir.h"

namespace kv::platform {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so the exact text the class wrote, or a planted text, can be
// compared.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent folders first, so a test can plant a file under folders that do not exist
// yet; binary mode keeps the bytes exactly as given.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct RoundTripRow {
  const char* name;
  DefaultsValue value;
};

// Built once on first call. The rows reach the edges: both int64 extremes, the smallest subnormal
// double, -0.0, both infinities, empty string, data, array and dictionary. Several dictionaries
// have a single key shaped like a tag ("$date", "$data", "$dictionary"), and these must come back
// as plain dictionaries, not be read as tagged values.
const std::vector<RoundTripRow>& roundTripRows() {
  static const std::vector<RoundTripRow> rows = {
      {"string", std::string("Wi\u2011Fi · “quoted” \\ \"")},
      {"empty_string", std::string()},
      {"int", std::int64_t{3}},
      {"int_min", std::numeric_limits<std::int64_t>::min()},
      {"int_max", std::numeric_limits<std::int64_t>::max()},
      {"integral_double", 3.0},
      {"fraction", 0.1},
      {"huge_double", 1e308},
      {"tiny_double", 5e-324},
      {"negative_zero", -0.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"minus_infinity", -std::numeric_limits<double>::infinity()},
      {"true", true},
      {"false", false},
      {"data", Bytes{0, 1, 2, 0xFF}},
      {"empty_data", Bytes{}},
      {"date", Date{725760000.25}},
      {"date_before_2001", Date{-86400.5}},
      {"integral_date", Date{5}},
      {"empty_array", DefaultsArray{}},
      {"mixed_array", DefaultsArray{std::int64_t{1}, 1.0, Date{1}, std::string("1"), true, Bytes{1}}},
      {"empty_dictionary", DefaultsDictionary{}},
      {"nested", DefaultsDictionary{{"list", DefaultsArray{DefaultsDictionary{{"when", Date{9}}}}},
                                    {"n", std::int64_t{-4}}}},
      {"dictionary_like_a_tag", DefaultsDictionary{{"$date", 5.0}}},
      {"dictionary_like_data_tag", DefaultsDictionary{{"$data", std::string("not base64!")}}},
      {"dictionary_like_wrapper", DefaultsDictionary{{"$dictionary", DefaultsDictionary{{"$x", true}}}}},
      {"dictionary_two_dollar_keys", DefaultsDictionary{{"$a", true}, {"$b", false}}},
  };
  return rows;
}


// One instance writes every row, then a second instance reads them, so each value comes from disk.
// The kind (variant index) is checked apart from isSameDefaultsValue: 3.0 must come back a double,
// not an int64, and Date{5} a Date, not a number.
TEST(DefaultsFile, EveryKindOfValueRoundTripsExactlyThroughTheFile) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  {
    // Scoped so this instance is destroyed before the file is reopened.
    DefaultsFile defaults(file);
    for (const auto& row : roundTripRows()) defaults.set(row.name, row.value);
    EXPECT_EQ(defaults.lastWriteError(), 0);
  }
  DefaultsFile reopened(file);
  EXPECT_FALSE(reopened.loadedDamagedFile());
  for (const auto& row : roundTripRows()) {
    SCOPED_TRACE(row.name);
    const auto value = reopened.value(row.name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->index(), row.value.index());
    EXPECT_TRUE(isSameDefaultsValue(*value, row.value));
  }
}

// NaN has its own test because it never compares equal to itself; the read-back value is checked
// with std::isnan.
TEST(DefaultsFile, NotANumberRoundTrips) {
  TempDir dir;
  DefaultsFile(dir.path() / "d.json").set("nan", std::numeric_limits<double>::quiet_NaN());
  const auto number = DefaultsFile(dir.path() / "d.json").number("nan");
  ASSERT_TRUE(number.has_value());
  EXPECT_TRUE(std::isnan(*number));
}

TEST(DefaultsFile, ChangesPersistAcrossInstancesAndRemovalsToo) {
  TempDir dir;
  const auto file = dir.path() / "config" / "kestrelvane" / "defaults.json";
  {
    DefaultsFile defaults(file);  // its directories do not exist yet
    defaults.set("kept", std::string("yes"));
    defaults.set("gone", true);
    defaults.remove("gone");
  }
  DefaultsFile reopened(file);
  EXPECT_EQ(reopened.string("kept"), "yes");
  EXPECT_EQ(reopened.value("gone"), std::nullopt);
  // The file is created with owner read and write only, mode 0600.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The file is deleted between two identical sets. If either the second set or the removal of an
// absent key wrote anything, the file would exist again.
TEST(DefaultsFile, UnchangedValuesDoNotRewriteTheFile) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  DefaultsFile defaults(file);
  defaults.set("k", std::int64_t{1});
  fs::remove(file);
  defaults.set("k", std::int64_t{1});
  defaults.remove("absent");
  EXPECT_FALSE(fs::exists(file));
}

// Pins the exact text. Keys are sorted, the indent is two spaces and the file ends in a newline.
// The integer stays a bare 3, while the double 3.0 keeps its ".0" so it reads back as a double.
// Date and Bytes become one-key objects tagged "$date" and "$data", the data in base64.
TEST(DefaultsFile, FileIsReadableJsonWithPlainFormsWherePossible) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  DefaultsFile defaults(file);
  defaults.set("s", std::string("text"));
  defaults.set("i", std::int64_t{3});
  defaults.set("d", 3.0);
  defaults.set("when", Date{10.5});
  defaults.set("blob", Bytes{0xFF});
  EXPECT_EQ(readText(file),
            "{\n  \"blob\": {\n    \"$data\": \"/w==\"\n  },\n  \"d\": 3.0,\n  \"i\": 3,\n  \"s\": \"text\",\n"
            "  \"when\": {\n    \"$date\": 10.5\n  }\n}\n");
}

// text is written to the file verbatim, with no attempt to make it valid.
struct DamagedRow {
  const char* name;
  std::string text;
};

// Names the row in test listings.
void PrintTo(const DamagedRow& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class DamagedDefaultsFile : public ::testing::TestWithParam<DamagedRow> {};

// Damage is detected on load, but the file stays untouched until a change. The first set moves the
// old bytes unchanged to defaults.json.damaged and writes a new file, which later instances load
// without damage.
TEST_P(DamagedDefaultsFile, ReadsAsEmptyAndIsMovedAsideOnTheFirstChange) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  writeText(file, GetParam().text);
  DefaultsFile defaults(file);
  EXPECT_TRUE(defaults.loadedDamagedFile());
  EXPECT_EQ(defaults.value("a"), std::nullopt);
  EXPECT_EQ(readText(file), GetParam().text);  // reading alone leaves it as it was

  defaults.set("a", true);
  EXPECT_EQ(defaults.lastWriteError(), 0);
  EXPECT_EQ(readText(dir.path() / "defaults.json.damaged"), GetParam().text);
  EXPECT_EQ(DefaultsFile(file).boolean("a"), true);
  EXPECT_FALSE(DefaultsFile(file).loadedDamagedFile());
}

// The rows cover an empty file, broken syntax, a top level that is not an object, a null value, a
// malformed or unknown tag, a "$double" tag holding a finite number, and arrays nested 200 deep.
// Every one must read as damaged.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedDefaultsFile,
    ::testing::Values(DamagedRow{"empty_file", ""}, DamagedRow{"truncated", "{\"a\": tr"},
                      DamagedRow{"not_json", "\x7f" "ELF\x02\x01"}, DamagedRow{"top_level_array", "[1,2]"},
                      DamagedRow{"top_level_string", "\"a\""}, DamagedRow{"null_value", "{\"a\": null}"},
                      DamagedRow{"bad_base64", "{\"a\": {\"$data\": \"!!\"}}"},
                      DamagedRow{"date_as_string", "{\"a\": {\"$date\": \"yesterday\"}}"},
                      DamagedRow{"unknown_tag", "{\"a\": {\"$colour\": \"red\"}}"},
                      DamagedRow{"finite_double_tag", "{\"a\": {\"$double\": 1.5}}"},
                      DamagedRow{"too_deep", std::string("{\"a\": ") + std::string(200, '[') + std::string(200, ']') + "}"}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

// Settings edited by hand and damaged, set aside, then edited and damaged again: the second
// set-aside keeps the first copy and takes the next name.
TEST(DefaultsFile, SettingsDamagedTwiceKeepBothDamagedCopies) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  const std::string edits[] = {"{\"a\": tr", "{\"a\": true,}"};
  // Each pass plants new damaged text, loads it and sets a value. The second move finds .damaged
  // taken and uses .damaged-2, so both copies survive.
  for (const std::string& edit : edits) {
    writeText(file, edit);
    DefaultsFile defaults(file);
    ASSERT_TRUE(defaults.loadedDamagedFile());
    defaults.set("a", true);
    ASSERT_EQ(defaults.lastWriteError(), 0);
  }
  EXPECT_EQ(readText(dir.path() / "defaults.json.damaged"), edits[0]);
  EXPECT_EQ(readText(dir.path() / "defaults.json.damaged-2"), edits[1]);
  EXPECT_EQ(DefaultsFile(file).boolean("a"), true);
}

// A folder, a link (to an endless device or to settings elsewhere) or damaged bytes where the
// settings belong: read as empty at once, never followed, and set aside by the first change.
class BadDefaultsFile : public ::testing::TestWithParam<test_support::BadFile> {};

// plantBadFile puts one kind of bad entry at the path. symlink_status checks that the moved entry
// exists without following it, so a moved link counts as present.
TEST_P(BadDefaultsFile, ReadsAsEmptyWithoutFollowingAndIsSetAsideOnTheFirstChange) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  test_support::plantBadFile(file, GetParam(), "{\"a\": false}");
  DefaultsFile defaults(file);
  EXPECT_TRUE(defaults.loadedDamagedFile());
  EXPECT_EQ(defaults.value("a"), std::nullopt);

  defaults.set("a", true);
  EXPECT_EQ(defaults.lastWriteError(), 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "defaults.json.damaged")));
  EXPECT_EQ(DefaultsFile(file).boolean("a"), true);
  // For a link to settings elsewhere, the target keeps its planted text: the set replaced the link
  // and did not write through it.
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    EXPECT_EQ(readText(test_support::elsewhereFor(file)), "{\"a\": false}");
  }
}

// Rows are named by index, since BadFile values have no name field here.
INSTANTIATE_TEST_SUITE_P(Table, BadDefaultsFile, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// An integer that fits int64 reads as integer (42). 18446744073709551615 does not fit, so it is
// kept as a double and read through number().
TEST(DefaultsFile, AHandWrittenFileReadsAsExpected) {
  TempDir dir;
  const auto file = dir.path() / "defaults.json";
  writeText(file, R"({"big": 18446744073709551615, "n": 42, "x": 4.5, "dict": {"k": [true, "s"]}})");
  DefaultsFile defaults(file);
  EXPECT_FALSE(defaults.loadedDamagedFile());
  EXPECT_EQ(defaults.integer("n"), 42);
  EXPECT_EQ(defaults.number("x"), 4.5);
  EXPECT_EQ(defaults.number("big"), 18446744073709551615.0);  // beyond int64: kept as a number
  EXPECT_EQ(defaults.value("dict"), DefaultsValue(DefaultsDictionary{{"k", DefaultsArray{true, std::string("s")}}}));
}

// A regular file stands where a parent folder must go, so creating the folders fails. The set
// still updates memory, which string() shows, and lastWriteError turns non-zero.
TEST(DefaultsFile, AFailedWriteKeepsTheValueInMemoryAndReportsIt) {
  TempDir dir;
  const auto blocker = dir.path() / "not-a-directory";
  writeText(blocker, "x");
  // A file where the folder above ours belongs (one at our folder's place would be set aside).
  DefaultsFile defaults(blocker / "kestrelvane" / "defaults.json");
  defaults.set("k", std::string("v"));
  EXPECT_NE(defaults.lastWriteError(), 0);
  EXPECT_EQ(defaults.string("k"), "v");
}

// nullptr stands for a setting that is absent. home is passed on as "" when it is nullptr.
struct PathRow {
  const char* name;
  const char* override_dir;
  const char* xdg_config_home;
  const char* home;
  const char* expected;
};

// Names the row in test listings.
void PrintTo(const PathRow& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class DefaultsPath : public ::testing::TestWithParam<PathRow> {};

// Traced from the rows: an override gives override/defaults.json with no app folder. Otherwise an
// XDG home is used only when it is non-empty and absolute, with the app folder under it. Otherwise
// it is home/.config plus the app folder. With no home at all the result is an empty path.
TEST_P(DefaultsPath, FollowsOverrideThenXdgThenHome) {
  const auto& row = GetParam();
  EXPECT_EQ(defaultDefaultsFile(row.override_dir, row.xdg_config_home, row.home ? row.home : ""),
            fs::path(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultsPath,
    ::testing::Values(PathRow{"override", "/tmp/kv", "/x", "/home/u", "/tmp/kv/defaults.json"},
                      PathRow{"xdg", nullptr, "/x/config", "/home/u", "/x/config/kestrelvane/defaults.json"},
                      PathRow{"home", nullptr, nullptr, "/home/u", "/home/u/.config/kestrelvane/defaults.json"},
                      PathRow{"empty_xdg", nullptr, "", "/home/u", "/home/u/.config/kestrelvane/defaults.json"},
                      PathRow{"relative_xdg_ignored", nullptr, "cfg", "/home/u",
                              "/home/u/.config/kestrelvane/defaults.json"},
                      PathRow{"no_home", nullptr, nullptr, nullptr, ""}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace kv::platform
