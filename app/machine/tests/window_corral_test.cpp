/*
 * Tests WindowCorral against in-memory windows. corral moves each window that is not wholly inside
 * a target rectangle into it, and records where the window stood first. The windows are centred
 * horizontally, cascaded down in 28-point steps, and shrunk when they are too big. The records can
 * be saved to a JSON file, restored onto the windows, discarded, or recovered at start-up by
 * matching process, bundle and title. The tests also cover the file format, bad files planted in
 * the file's place, concurrent saves, and the default path.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/machine/fake_corral_windows.h"
#include "app/machine/window_corral.h"
#include "testing/bad_files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kv::machine {
namespace {

// Windows in memory: a window may refuse sizes above a limit, and may be minimised,
// full-screen or closed.
using FakeWindows = FakeCorralWindows;

using test_support::TempDir;

// Returns an empty string when the file cannot be opened, so a missing file compares unequal to
// "[]".
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates the parent folders first, because the fixture's file lies in a "nested" folder that
// nothing has made yet.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void expectFrame(const CorralRect& actual, const CorralRect& expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.width, expected.width);
  EXPECT_EQ(actual.height, expected.height);
}

// The placements file starts absent, inside a folder that does not exist yet. The target leaves a
// 25-point strip at the top.
class WindowCorralTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "nested" / "window-placements.json";
  FakeWindows windows;
  WindowCorral corral{windows, file};
  const CorralRect target{2000, 25, 1000, 775};
};

// Each row uses its own windows and a corral with no file, so that rows cannot affect each other.
// Containment includes the edges. For example, 2701 + 300 = 3001 passes the target's right edge at
// 3000, and 24 lies above its top at 25.
TEST_F(WindowCorralTest, OnlyWindowsNotWhollyInsideAreMovedAndRecorded) {
  struct Row {
    CorralRect frame;
    bool moved;
  };
  const Row rows[] = {
      {{2000, 25, 1000, 775}, false},  // exactly the target, edges included
      {{2100, 100, 300, 200}, false},
      {{1999, 100, 300, 200}, true},   // one point over the left edge
      {{2701, 100, 300, 200}, true},   // one point over the right edge
      {{2100, 24, 300, 200}, true},    // into the top strip
      {{100, 100, 300, 200}, true},
  };
  for (const Row& row : rows) {
    FakeWindows w;
    WindowCorral c(w, std::nullopt);
    const auto id = w.add(100, "org.example", "A", row.frame);
    double offset = 0;
    c.corral(target, offset);
    EXPECT_EQ(c.placements().size(), row.moved ? 1u : 0u);
    EXPECT_EQ(w.moves > 0, row.moved);
    EXPECT_TRUE(target.contains(w.frame(id)));
  }
}

// The x position is 2000 + (1000 - 400) / 2 = 2300. The y positions are 25 plus offsets of 0, 28
// and 56. The big window is shrunk to 1000x775 at the top-left, but still advances the offset, so
// 4 * 28 = 112.
TEST_F(WindowCorralTest, CascadeAndShrinking) {
  // 1000x775 target; windows of 400x300 are centred horizontally and cascade 0/28/56/...
  const auto a = windows.add(1, "a", "A", {0, 0, 400, 300});
  const auto b = windows.add(1, "a", "B", {10, 10, 400, 300});
  const auto c = windows.add(2, "b", "C", {20, 20, 400, 300});
  const auto big = windows.add(3, std::nullopt, "Big", {0, 0, 3000, 2000});
  double offset = 0;
  corral.corral(target, offset);
  expectFrame(windows.frame(a), {2300, 25, 400, 300});
  expectFrame(windows.frame(b), {2300, 53, 400, 300});
  expectFrame(windows.frame(c), {2300, 81, 400, 300});
  // Shrunk to the target, so no room below: top-left whatever the offset.
  expectFrame(windows.frame(big), {2000, 25, 1000, 775});
  EXPECT_EQ(offset, 112);
}

// With a target height of 100 the offsets go 0, 28, and then 56 reaches half the height, so the
// cascade wraps back to 0.
TEST_F(WindowCorralTest, CascadeWrapsAtHalfTheTargetHeight) {
  const CorralRect small{0, 25, 400, 100};  // half height 50: 0, 28, then back to 0
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(windows.add(1, "a", "W", {1000.0 + i, 1000, 100, 20}));
  double offset = 0;
  corral.corral(small, offset);
  const double expected_y[] = {25, 53, 25, 53};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(windows.frame(ids[i]).y, expected_y[i]) << i;
  // Never lower than the room below allows.
  FakeWindows w;
  WindowCorral c(w, std::nullopt);
  const auto tall = w.add(1, "a", "T", {0, 0, 100, 90});
  double deep = 40;
  c.corral(small, deep);
  EXPECT_EQ(w.frame(tall).y, 35);  // 25 + min(100 - 90, 40)
}

// The window asks for 600x500 but can only take a height of 200. It is centred by the width it
// took: (1000 - 600) / 2 = 200.
TEST_F(WindowCorralTest, WindowRefusingASizeIsCentredByTheSizeItTook) {
  FakeWindows w;
  WindowCorral c(w, std::nullopt);
  const auto stubborn = w.add(1, "a", "S", {0, 0, 600, 500});
  w.at(stubborn).max_size = CorralSize{600, 200};
  double offset = 0;
  c.corral({0, 25, 1000, 775}, offset);
  expectFrame(w.frame(stubborn), {200, 25, 600, 200});
}

// The second corral moves the window back from (50, 60), but the record made first, at (0, 0), is
// not replaced.
TEST_F(WindowCorralTest, DraggedOutAgainIsMovedBackButKeepsItsFirstRecord) {
  const auto id = windows.add(1, "a", "A", {0, 0, 400, 300});
  double offset = 0;
  corral.corral(target, offset);
  windows.setPosition(id, {50, 60});
  offset = 0;
  corral.corral(target, offset);
  EXPECT_TRUE(target.contains(windows.frame(id)));
  ASSERT_EQ(corral.placements().size(), 1u);
  EXPECT_EQ(corral.placements()[0].x, 0);
  EXPECT_EQ(corral.placements()[0].y, 0);
}

// The minimised window keeps the frame it has after corralling, and the closed window is skipped.
// All four records are kept for a later restore.
TEST_F(WindowCorralTest, RestorePutsWindowsBackAndLeavesOthersAlone) {
  const auto a = windows.add(1, "a", "A", {0, 0, 400, 300});
  const auto b = windows.add(1, "a", "B", {100, 100, 1800, 1200});
  const auto mini = windows.add(2, "b", "M", {5, 5, 300, 300});
  const auto gone = windows.add(2, "b", "G", {6, 6, 300, 300});
  double offset = 0;
  corral.corral(target, offset);
  windows.at(mini).minimized = true;
  windows.close(gone);
  const auto mini_frame = windows.frame(mini);
  corral.restorePlacements();
  expectFrame(windows.frame(a), {0, 0, 400, 300});
  expectFrame(windows.frame(b), {100, 100, 1800, 1200});
  expectFrame(windows.frame(mini), mini_frame);
  EXPECT_EQ(corral.placements().size(), 4u);  // the records stay
  // Again: everything already in place, nothing is touched.
  const int moves = windows.moves, resizes = windows.resizes;
  corral.restorePlacements();
  EXPECT_EQ(windows.moves, moves);
  EXPECT_EQ(windows.resizes, resizes);
}

// With no records, save still creates the missing folders and writes "[]". A window without a
// bundle identifier is saved with no bundle_id key, not with null. A title containing quotes
// survives the round trip.
TEST_F(WindowCorralTest, FileFollowsTheRecords) {
  corral.save();
  EXPECT_EQ(readFile(file), "[]");  // an empty list is an empty array; folders are created
  windows.add(7, std::nullopt, "No bundle", {1, 2, 3, 4});
  windows.add(8, "org.x", "Titled \"x\"", {-5, 6.5, 70, 80});
  corral.rememberAllPlacements();
  const auto decoded = decodeSavedPlacements(readFile(file));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0], (SavedPlacement{7, std::nullopt, "No bundle", 1, 2, 3, 4}));
  EXPECT_EQ((*decoded)[1], (SavedPlacement{8, "org.x", "Titled \"x\"", -5, 6.5, 70, 80}));
  EXPECT_EQ(readFile(file).find("bundle_id\":null"), std::string::npos);
  corral.discardPlacements();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(corral.placements().empty());
}

// When windows.trusted is false, rememberAllPlacements records nothing, and restoreSavedPlacements
// leaves an existing file in place.
TEST_F(WindowCorralTest, WithoutTrustNothingIsRememberedAndTheFileStays) {
  windows.add(1, "a", "A", {0, 0, 10, 10});
  windows.trusted = false;
  corral.rememberAllPlacements();
  EXPECT_TRUE(corral.placements().empty());
  writeFile(file, "[]");
  corral.restoreSavedPlacements();
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The decoder ignores whitespace, key order and unknown keys. It accepts a missing or null
// bundle_id, and a pid of -1. It refuses a missing height, a fractional pid, a pid of 2^32, a
// numeric bundle_id, a null title, a coordinate given as a string, and a number that overflows to
// infinity.
TEST_F(WindowCorralTest, DecodeAcceptsAndRefuses) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"[]", true},
      {R"([{"pid":1,"title":"t","x":1,"y":2,"width":3,"height":4}])", true},
      {R"([{"height":4,"width":3,"y":2,"x":1.5,"title":"","bundle_id":null,"pid":-1}])", true},
      {R"( [ {"pid":1,"bundle_id":"b","title":"t","x":1,"y":2,"width":3,"height":4,"extra":true} ] )", true},
      {"", false},
      {"{}", false},
      {"[1]", false},
      {R"([{"pid":1,"title":"t","x":1,"y":2,"width":3}])", false},
      {R"([{"pid":1.5,"title":"t","x":1,"y":2,"width":3,"height":4}])", false},
      {R"([{"pid":4294967296,"title":"t","x":1,"y":2,"width":3,"height":4}])", false},
      {R"([{"pid":1,"bundle_id":5,"title":"t","x":1,"y":2,"width":3,"height":4}])", false},
      {R"([{"pid":1,"title":null,"x":1,"y":2,"width":3,"height":4}])", false},
      {R"([{"pid":1,"title":"t","x":"1","y":2,"width":3,"height":4}])", false},
      {R"([{"pid":1,"title":"t","x":1e999,"y":2,"width":3,"height":4}])", false},
  };
  for (const Row& row : rows) EXPECT_EQ(decodeSavedPlacements(row.text).has_value(), row.ok) << row.text;
}

// For pid 10, the windows titled "One" and "Two" first take the entries with the same titles. The
// entries left over, "" and then "Missing", go in order to the windows left over, Other A and then
// Other B, so Other C keeps its frame. Pid 11 has no bundle, and its only window takes entry "X"
// by order, although its title differs. Pid 12's entry finds no window. Pid 13's bundle changed,
// so its window is not moved. After recovery the file is removed and no records remain.
TEST_F(WindowCorralTest, StartUpRecoveryMatchesTitlesThenOrder) {
  // Saved: app 10 with "Two", "", "One", "Missing"; app 11 (no bundle); app 12 no longer runs;
  // app 13 runs under another bundle identifier.
  writeFile(file, R"([
    {"pid":10,"bundle_id":"org.ten","title":"Two","x":200,"y":20,"width":220,"height":120},
    {"pid":10,"bundle_id":"org.ten","title":"","x":300,"y":30,"width":330,"height":130},
    {"pid":10,"bundle_id":"org.ten","title":"One","x":100,"y":10,"width":110,"height":110},
    {"pid":10,"bundle_id":"org.ten","title":"Missing","x":400,"y":40,"width":440,"height":140},
    {"pid":11,"title":"X","x":500,"y":50,"width":550,"height":150},
    {"pid":12,"bundle_id":"org.gone","title":"G","x":600,"y":60,"width":660,"height":160},
    {"pid":13,"bundle_id":"org.old","title":"O","x":700,"y":70,"width":770,"height":170}])");
  const CorralRect here{2000, 25, 50, 50};
  const auto one = windows.add(10, "org.ten", "One", here);
  const auto other_a = windows.add(10, "org.ten", "Other A", here);
  const auto two = windows.add(10, "org.ten", "Two", here);
  const auto other_b = windows.add(10, "org.ten", "Other B", here);
  const auto other_c = windows.add(10, "org.ten", "Other C", here);
  const auto x = windows.add(11, std::nullopt, "Not X", here);
  const auto renamed = windows.add(13, "org.new", "O", here);
  corral.restoreSavedPlacements();
  EXPECT_FALSE(std::filesystem::exists(file));
  expectFrame(windows.frame(one), {100, 10, 110, 110});
  expectFrame(windows.frame(two), {200, 20, 220, 120});
  expectFrame(windows.frame(other_a), {300, 30, 330, 130});  // the untitled entry, then "Missing"
  expectFrame(windows.frame(other_b), {400, 40, 440, 140});
  expectFrame(windows.frame(other_c), here);
  expectFrame(windows.frame(x), {500, 50, 550, 150});
  expectFrame(windows.frame(renamed), here);
  EXPECT_TRUE(corral.placements().empty());
}

// An empty list still removes the file. A file that fails to decode is kept byte for byte.
TEST_F(WindowCorralTest, StartUpRecoveryWithEmptyOrBadFile) {
  writeFile(file, "[]");
  corral.restoreSavedPlacements();
  EXPECT_FALSE(std::filesystem::exists(file));
  writeFile(file, "[{\"pid\":");
  corral.restoreSavedPlacements();
  EXPECT_EQ(readFile(file), "[{\"pid\":");  // unusable files stay as they are
}

// A folder, a link or a pipe where the placements belong is never followed and is set aside, so
// that the next placements are saved there again; damaged bytes stay until the next save replaces
// them. Either way the log says what stood there.
class BadPlacementsFiles : public ::testing::TestWithParam<test_support::BadFile> {};

// After the bad file is planted, recovery must leave the window where it is. It must also log why
// the file could not be read, with the reason chosen by the kind of file.
TEST_P(BadPlacementsFiles, MoveNoWindowAndLeaveRoomForTheNextSave) {
  TempDir dir;
  const auto file = dir.path() / "window-placements.json";
  FakeWindows windows;
  WindowCorral corral{windows, file};
  const CorralRect here{2000, 25, 50, 50};
  const auto window = windows.add(10, "org.ten", "One", here);
  const std::string elsewhere = R"([{"pid":10,"bundle_id":"org.ten","title":"One","x":1,"y":2,"width":30,"height":40}])";
  test_support::plantBadFile(file, GetParam(), elsewhere);
  test_support::LogCapture log;
  corral.restoreSavedPlacements();
  expectFrame(windows.frame(window), here);
  const char* reason = GetParam() == test_support::BadFile::damagedBytes ? "(not window placements)"
                       : GetParam() == test_support::BadFile::linkElsewhere || GetParam() == test_support::BadFile::linkToDevZero
                           ? "(a link, not followed)"
                           : "(not a regular file)";
  EXPECT_TRUE(log.contains("window placements " + file.string() + " cannot be read " + reason))
      << ::testing::PrintToString(log.lines());
  // The next save must replace whatever stood there with a regular file that decodes. For a link,
  // the file it pointed to must keep its own contents.
  corral.rememberAllPlacements();
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  const auto saved = decodeSavedPlacements(readFile(file));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 1u);
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    EXPECT_EQ(readFile(test_support::elsewhereFor(file)), elsewhere);
  }
}

// Names each instance "row" followed by the row's index.
INSTANTIATE_TEST_SUITE_P(Table, BadPlacementsFiles, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// Four threads each save 20 times while the main thread corrals 20 windows, all placed left of the
// target so that every one is recorded. Afterwards the file must decode and hold all 20 records,
// so no concurrent save may leave it torn or older than the final state.
TEST_F(WindowCorralTest, ConcurrentSavesLeaveTheNewestCopy) {
  for (int i = 0; i < 20; ++i) windows.add(i + 1, "a", "W", {-1000.0 - i, 0, 10, 10});
  std::atomic<bool> go{false};
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 20; ++k) corral.save();
    });
  }
  go = true;
  double offset = 0;
  corral.corral(target, offset);
  for (auto& t : savers) t.join();
  const auto decoded = decodeSavedPlacements(readFile(file));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 20u);
}

// KESTRELVANE_DATA_DIR names the folder directly. Without it, the file goes in the application's
// own folder under XDG_DATA_HOME. Each variable is unset afterwards so that later tests see the
// default environment.
TEST(WindowPlacementsPath, FollowsTheDataDirectory) {
  ::setenv("KESTRELVANE_DATA_DIR", "/tmp/kv-data-x", 1);
  EXPECT_EQ(defaultWindowPlacementsPath(), std::filesystem::path("/tmp/kv-data-x/window-placements.json"));
  ::unsetenv("KESTRELVANE_DATA_DIR");
  ::setenv("XDG_DATA_HOME", "/tmp/kv-xdg", 1);
  EXPECT_EQ(defaultWindowPlacementsPath(), std::filesystem::path("/tmp/kv-xdg/Kestrelvane/window-placements.json"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kv::machine
