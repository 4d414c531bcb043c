/*
 * Tests the heartbeat controller, its file storage, the bundle, the ring buffer, the header value
 * and the logger against clocks the tests set. A table of scenarios drives log, flush and
 * take-today steps through one controller, sets the shared clock before each step and compares the
 * described payloads. Storage tests read the stored JSON back from the application support folder,
 * check how IDs become file names, and plant unreadable or foreign files and folders to see them
 * replaced or set aside. Smaller tests drive the bundle and ring buffer directly, and round-trip
 * the header value.
 */
#include "quenda/core/heartbeat_controller.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/core/heartbeats_bundle.h"
#include "quenda/core/qnd_heartbeat_logger.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/core/vul_gzip.h"
#include "testing/bad_files.h"
#include "testing/log_capture.h"

namespace kv::quenda {
namespace {

using testing::TestHost;
using testing::Waiter;

// Seconds in one day; scenario times are multiples of it plus a few seconds.
constexpr double kDay = 86400;
// 2024-01-01 00:00:00 GMT.
constexpr Date kBase{725760000.0};

// Renders a payload as "agent:day,day|agent:day" in payload order, "-" when empty, and "?" for a
// date that cannot be formatted.
std::string describe(const HeartbeatsPayload& payload) {
  if (payload.isEmpty()) return "-";
  std::string text;
  for (const auto& entry : payload.userAgentPayloads) {
    if (!text.empty()) text += "|";
    text += entry.agent + ":";
    for (std::size_t i = 0; i < entry.dates.size(); ++i) {
      text += (i ? "," : "") + formatHeartbeatDay(entry.dates[i]).value_or("?");
    }
  }
  return text;
}

// A controller over the shared storage of `id` with a clock the test sets.
struct ClockedController {
  // The clock lambda holds its own copy of the shared pointer, so writing *now later changes what
  // the controller reads; now is declared first so it exists before the controller is built.
  explicit ClockedController(const std::string& id)
      : now(std::make_shared<Date>(kBase)),
        controller(HeartbeatStorage::instance(id), [clock = now] { return *clock; }) {}
  std::shared_ptr<Date> now;
  HeartbeatController controller;
};

// Reads the whole file as raw bytes into one string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- Scenarios --------------------------------------------------------------------------------

struct Step {
  // A log records one heartbeat for the agent; a flush takes all heartbeats; today takes only the
  // heartbeat dated on the clock's current day.
  enum Kind { log, flush, today } kind;
  double at;  // seconds after 2024-01-01 00:00 GMT
  // Only log steps use the agent; flush and today leave it empty.
  const char* agent = "";
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Expected joins one describe() result per flush or today step, not per log.
  std::string expected;  // each flush / today result, joined by " / "
};

// With 30 slots the 31st log wraps onto slot 0, so slot order starts with day 31 and then runs 2
// to 30; days below 10 get a leading zero to match the formatted dates.
std::string thirtyOneDaysExpected() {
  // The 31st day overwrote slot 0, which held the first day: slot order is day 31, then 2..30.
  std::string text = "a:2024-01-31";
  for (int day = 2; day <= 30; ++day) text += ",2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
  return text;
}

// Logs at 60 seconds past the start of each of days 1 to 31, then flushes once at the start of day
// 32.
std::vector<Step> thirtyOneDays() {
  std::vector<Step> steps;
  for (int day = 0; day < 31; ++day) steps.push_back({Step::log, day * kDay + 60, "a"});
  steps.push_back({Step::flush, 31 * kDay});
  return steps;
}

// Each row runs on a fresh host and one fixed app ID, so no row sees another's heartbeats.
const Scenario kScenarios[] = {
    {"two agents on one GMT day record one heartbeat, the first agent's",
     {{Step::log, 10, "agent/one"}, {Step::log, 3600, "agent/two"}, {Step::flush, 7200}},
     "agent/one:2024-01-01"},
    {"23:59 and 00:01 GMT of the next day are two heartbeats one day apart",
     {{Step::log, kDay - 60, "a"}, {Step::log, kDay + 60, "a"}, {Step::flush, kDay + 120}},
     "a:2024-01-01,2024-01-02"},
    {"a clock set back records nothing until the day after the last recorded one",
     {{Step::log, 5 * kDay, "a"},
      {Step::log, 2 * kDay, "b"},
      {Step::log, 5 * kDay + 100, "c"},
      {Step::log, 6 * kDay, "d"},
      {Step::flush, 6 * kDay}},
     "a:2024-01-06|d:2024-01-07"},
    {"flush on a fresh app ID is empty", {{Step::flush, 0}}, "-"},
    {"flush twice after one log: the second is empty, and the day stays recorded",
     {{Step::log, 0, "a"}, {Step::flush, 10}, {Step::flush, 20}, {Step::log, 30, "b"}, {Step::flush, 40}},
     "a:2024-01-01 / - / -"},
    {"31 days without flushing keep 30 dates, the first day overwritten", thirtyOneDays(), thirtyOneDaysExpected()},
    {"one agent on several days is one entry; two agents are sorted by agent",
     {{Step::log, 0, "b"}, {Step::log, kDay, "a"}, {Step::log, 2 * kDay, "b"}, {Step::flush, 2 * kDay}},
     "a:2024-01-02|b:2024-01-01,2024-01-03"},
    {"today's heartbeat is taken alone; the older ones stay for the next flush",
     {{Step::log, 0, "a"},
      {Step::log, kDay, "a"},
      {Step::log, 2 * kDay, "a"},
      {Step::today, 2 * kDay + 5},
      {Step::flush, 2 * kDay + 6},
      {Step::log, 2 * kDay + 7, "x"},
      {Step::flush, 2 * kDay + 8}},
     "a:2024-01-03 / a:2024-01-01,2024-01-02 / -"},
    {"with no heartbeat dated today nothing is taken and nothing is lost",
     {{Step::log, 0, "a"}, {Step::log, kDay, "b"}, {Step::today, 3 * kDay}, {Step::flush, 3 * kDay}},
     "- / a:2024-01-01|b:2024-01-02"},
};

// Parameterised over kScenarios, so each row runs as its own test.
class HeartbeatScenarios : public ::testing::TestWithParam<Scenario> {};

// Runs a row's steps in order and compares the joined results, naming the row when it fails.
TEST_P(HeartbeatScenarios, FlushAsDescribed) {
  TestHost host;
  ClockedController clocked("1:100:ios:ab");
  std::string results;
  for (const Step& step : GetParam().steps) {
    *clocked.now = kBase.adding(step.at);
    switch (step.kind) {
      case Step::log:
        // A log on a day already recorded stores nothing, as the one-GMT-day and clock-set-back
        // rows show.
        clocked.controller.log(step.agent);
        break;
      case Step::flush:
        // A " / " goes between results only, so a single flush reads as its bare description.
        results += (results.empty() ? "" : " / ") + describe(clocked.controller.flush());
        break;
      case Step::today:
        // This takes only today's heartbeat; older ones stay for the next flush, as the today rows
        // show.
        results += (results.empty() ? "" : " / ") + describe(clocked.controller.flushHeartbeatFromToday());
        break;
    }
  }
  EXPECT_EQ(results, GetParam().expected) << GetParam().name;
}

// Names each instance "row" plus its index in the table.
INSTANTIATE_TEST_SUITE_P(Table, HeartbeatScenarios, ::testing::ValuesIn(kScenarios),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// --- Store --------------------------------------------------------------------------------------

TEST(HeartbeatStorage, WritesTheDocumentedFileUnderApplicationSupport) {
  // Each storage test builds its own host, and the files checked below sit under its application
  // support folder.
  TestHost host;
  {
    // Scoped so the controller is gone before the file is read.
    ClockedController clocked("1:23:macos:ab");
    *clocked.now = kBase.adding(3600);
    clocked.controller.log("agent/1");
    (void)clocked.controller.flushHeartbeatFromToday();  // waits for the queue; takes nothing from yesterday
  }
  // The file name is "heartbeats-" plus the app ID with each ':' turned into '_'.
  const auto directory = host.applicationSupport() / "velloran-heartbeat-storage";
  const auto file = directory / "heartbeats-1_23_macos_ab";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  const auto json = nlohmann::json::parse(readFile(file));
  // Today's heartbeat was taken out again; its day stays recorded.
  EXPECT_EQ(json.at("capacity"), 30);
  // The daily period, shown as 1, keeps the start of the base day even though its heartbeat was
  // taken.
  EXPECT_EQ(json.at("lastAddedHeartbeatDates"), nlohmann::json::parse("[1, 725760000]"));
  const auto& buffer = json.at("buffer");
  ASSERT_EQ(buffer.at("circularQueue").size(), 30u);
  // Taking today's heartbeat emptied its slot and stepped the tail back to 0.
  EXPECT_EQ(buffer.at("tailIndex"), 0);
  for (const auto& slot : buffer.at("circularQueue")) EXPECT_TRUE(slot.is_null());
  // Nothing besides capacity, lastAddedHeartbeatDates and buffer is written.
  EXPECT_EQ(json.size(), 3u);
}

TEST(HeartbeatStorage, StoresEachHeartbeatWithAgentDateVersionAndPeriods) {
  TestHost host;
  auto storage = HeartbeatStorage::instance("1:9:ios:cd");
  // Logged 5000 seconds into the base day, yet the stored date below is the start of that day.
  HeartbeatController controller(storage, [] { return kBase.adding(5000); });
  controller.log("agent/2");
  // An unchanged transform run synchronously returns only after the queued log has been written.
  ASSERT_TRUE(storage->updateSync([](auto stored) { return stored; }));
  const auto json =
      nlohmann::json::parse(readFile(host.applicationSupport() / "velloran-heartbeat-storage" / "heartbeats-1_9_ios_cd"));
  // One push moves the tail from slot 0 to 1.
  EXPECT_EQ(json.at("buffer").at("tailIndex"), 1);
  EXPECT_EQ(json.at("buffer").at("circularQueue").at(0),
            nlohmann::json::parse(R"({"agent":"agent/2","date":725760000,"version":0,"timePeriods":[1]})"));
}

// Even an empty flush writes its file, and that file has zero bytes.
TEST(HeartbeatStorage, FlushOfAnEmptyStoreLeavesAnEmptyFile) {
  TestHost host;
  HeartbeatController controller(HeartbeatStorage::instance("1:5:ios:ef"), [] { return kBase; });
  EXPECT_TRUE(controller.flush().isEmpty());
  const auto file = host.applicationSupport() / "velloran-heartbeat-storage" / "heartbeats-1_5_ios_ef";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

struct FileNameRow {
  const char* id;
  const char* file_name;
};

// ':' becomes '_', '/' becomes "%2F" and '%' itself becomes "%25", so "50%:x" gives "50%25_x" and
// an escaped name cannot be mistaken for a literal one.
const FileNameRow kFileNames[] = {
    {"1:23:macos:ab", "heartbeats-1_23_macos_ab"},
    {"1:2:ios:f0", "heartbeats-1_2_ios_f0"},
    // An ID can never reach outside the directory.
    {"1:2:ios:../../escape", "heartbeats-1_2_ios_..%2F..%2Fescape"},
    {"/etc/passwd", "heartbeats-%2Fetc%2Fpasswd"},
    {"50%:x", "heartbeats-50%25_x"},
};

class HeartbeatFileNames : public ::testing::TestWithParam<FileNameRow> {};

TEST_P(HeartbeatFileNames, StayInsideTheStorageDirectory) {
  TestHost host;
  // Built straight from the ID, without a controller.
  const auto storage = FileStorage::storageFor(GetParam().id);
  EXPECT_EQ(storage->url().filename(), GetParam().file_name);
  EXPECT_EQ(storage->url().parent_path(), host.applicationSupport() / "velloran-heartbeat-storage");
  // The write must land at exactly the expected name inside the storage directory.
  ASSERT_TRUE(storage->write(bytesOf("x")).ok());
  EXPECT_TRUE(std::filesystem::exists(host.applicationSupport() / "velloran-heartbeat-storage" / GetParam().file_name));
}

INSTANTIATE_TEST_SUITE_P(Table, HeartbeatFileNames, ::testing::ValuesIn(kFileNames),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

class UnreadableStoreFiles : public ::testing::TestWithParam<const char*> {};

// Plants the bad content at the ID's file first; the log and flush must behave as if nothing had
// been stored.
TEST_P(UnreadableStoreFiles, CountAsNothingStoredAndAreReplacedByTheNextLog) {
  TestHost host;
  const auto directory = host.applicationSupport() / "velloran-heartbeat-storage";
  std::filesystem::create_directories(directory);
  // Writes the row's text as the file's entire content.
  std::ofstream(directory / "heartbeats-1_7_ios_aa") << GetParam();
  HeartbeatController controller(HeartbeatStorage::instance("1:7:ios:aa"), [] { return kBase; });
  controller.log("agent");
  EXPECT_EQ(describe(controller.flush()), "agent:2024-01-01");
}

// The third row is well-formed JSON, yet it too is read as nothing stored.
INSTANTIATE_TEST_SUITE_P(Table, UnreadableStoreFiles,
                         ::testing::Values("{}", "not json at all", R"({"capacity":30,"lastAddedHeartbeatDates":[2,0],
                           "buffer":{"circularQueue":[],"tailIndex":0}})"),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// What a user or a crash may leave where the heartbeats are kept is set aside, never followed
// or read without end, and the next log stores them again.
class BadStoreFiles : public ::testing::TestWithParam<test_support::BadFile> {};

// plantBadFile puts one kind of bad item at the store's path; elsewhere is the content used where
// that kind needs a second file.
TEST_P(BadStoreFiles, AreSetAsideAndTheHeartbeatsAreStoredAgain) {
  TestHost host;
  const auto file = host.applicationSupport() / "velloran-heartbeat-storage" / "heartbeats-1_7_ios_ab";
  const std::string elsewhere =
      R"({"capacity":30,"lastAddedHeartbeatDates":[1,0],"buffer":{"circularQueue":[],"tailIndex":0}})";
  test_support::plantBadFile(file, GetParam(), elsewhere);
  HeartbeatController controller(HeartbeatStorage::instance("1:7:ios:ab"), [] { return kBase; });
  controller.log("agent");
  EXPECT_EQ(describe(controller.flush()), "agent:2024-01-01");
  // symlink_status does not follow links, so this checks the path is now a plain file and no
  // longer a link.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    // A link's target keeps its bytes; only the link itself is replaced.
    EXPECT_EQ(readFile(test_support::elsewhereFor(file)), elsewhere);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadStoreFiles, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

// What a user or another program may leave where the heartbeats' folder belongs is set aside with
// a line that says so, and the heartbeats are stored in a folder of their own; a folder or file a
// link named keeps its names, bytes and modes. The folder is a top folder: a link there that names
// a folder is the person's and is followed.
class ForeignItemAtHeartbeatFolder : public ::testing::TestWithParam<test_support::BadFolder> {};

// Snapshots the outside folder before the store runs, to prove afterwards that nothing of it
// changed.
TEST_P(ForeignItemAtHeartbeatFolder, IsSetAsideAndWhatALinkNamesIsLeftAlone) {
  TestHost host;
  testing::TempDir elsewhere;
  const auto place = host.applicationSupport() / "velloran-heartbeat-storage";
  test_support::plantBadFolder(place, GetParam(), elsewhere.path());
  const auto before = test_support::snapshotOf(elsewhere.path());
  const test_support::LogCapture log;
  {
    HeartbeatController controller(HeartbeatStorage::instance("1:7:ios:ac"), [] { return kBase; });
    controller.log("agent");
    EXPECT_EQ(describe(controller.flush()), "agent:2024-01-01");
  }
  // The one case that is followed instead of set aside.
  if (GetParam() == test_support::BadFolder::linkToFolder) {
    // A top folder moved elsewhere with a link back: followed and kept.
    auto after = test_support::snapshotOf(elsewhere.path());
    // The new heartbeat file appears once in the linked folder, under documents; apart from it the
    // folder is unchanged.
    EXPECT_EQ(after.erase("documents/heartbeats-1_7_ios_ac"), 1u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::filesystem::symlink_status(place).type(), std::filesystem::file_type::symlink);
    // Following the link logs no set-aside line.
    EXPECT_FALSE(log.contains(place.string() + " is a "));
    return;
  }
  // In every other case the outside folder is untouched, and a real folder now holds the plain
  // heartbeat file.
  EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), before);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(place / "heartbeats-1_7_ios_ac")));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(place)));
  // Setting the item aside logs a line naming the path.
  EXPECT_TRUE(log.contains(place.string() + " is a "));
}

// Names each instance after the kind of bad folder it plants.
INSTANTIATE_TEST_SUITE_P(Table, ForeignItemAtHeartbeatFolder, ::testing::ValuesIn(test_support::kBadFolders),
                         [](const auto& row) { return std::string(test_support::wordOf(row.param)); });

// Handles for one ID are the same object; another ID gets a different one.
TEST(HeartbeatStorage, ControllersOfOneIDShareAnInstanceWhileItLives) {
  TestHost host;
  auto first = HeartbeatStorage::instance("1:3:ios:ab");
  auto second = HeartbeatStorage::instance("1:3:ios:ab");
  EXPECT_EQ(first, second);
  EXPECT_NE(first, HeartbeatStorage::instance("1:4:ios:ab"));
  // A temporary controller is enough to queue the log.
  HeartbeatController(first, [] { return kBase; }).log("agent");
  // Waits for the write, so the heartbeat is on disk before every handle is dropped.
  ASSERT_TRUE(first->updateSync([](auto stored) { return stored; }));
  first.reset();
  second.reset();
  auto later = HeartbeatStorage::instance("1:3:ios:ab");
  // A handle asked for after both were dropped still finds the stored heartbeat.
  EXPECT_EQ(describe(HeartbeatController(later, [] { return kBase; }).flush()), "agent:2024-01-01");
}

// Both flushes called inside a transform on the storage queue must return at once and empty.
TEST(HeartbeatStorage, AWaitingFlushOnTheStorageQueueIsRefusedInsteadOfDeadlocking) {
  TestHost host;
  auto storage = HeartbeatStorage::instance("1:8:ios:ab");
  HeartbeatController controller(storage, [] { return kBase; });
  controller.log("agent");
  Waiter<std::string> inner;
  // A transform runs on the storage queue; a flush from there would wait for itself.
  storage->updateAsync([&](std::optional<HeartbeatsBundle> stored) {
    inner.set(describe(controller.flush()) + "," + describe(controller.flushHeartbeatFromToday()));
    return stored;
  });
  // Both refused flushes describe as "-", so the inner result is "-,-".
  EXPECT_EQ(inner.wait(), std::optional<std::string>("-,-"));
  // The refused flushes took nothing: the heartbeat is still there for a normal flush.
  EXPECT_EQ(describe(controller.flush()), "agent:2024-01-01");
}

TEST(HeartbeatStorage, FlushAsyncHandsThePayloadOverOnTheStorageQueue) {
  TestHost host;
  auto storage = HeartbeatStorage::instance("1:6:ios:ab");
  HeartbeatController controller(storage, [] { return kBase; });
  controller.log("agent");
  Waiter<std::string> payload;
  // The payload arrives in the callback, so the test waits for it through the Waiter.
  controller.flushAsync([&](HeartbeatsPayload p) { payload.set(describe(p)); });
  EXPECT_EQ(payload.wait(), std::optional<std::string>("agent:2024-01-01"));
}

// --- Bundle and ring buffer ------------------------------------------------------------------------

Heartbeat beat(const char* agent, double day) { return Heartbeat{agent, kBase.adding(day * kDay), 0, {TimePeriod::daily}}; }

// Capacity 3 and four days fill slots 0 to 2 with days 1 to 3, then day 4 overwrites slot 0;
// substr(8) keeps only the day of the month.
TEST(HeartbeatsBundle, TakingAMissingDayKeepsTheRingOrderWhileSlotsMove) {
  HeartbeatsBundle bundle(3);
  for (double day : {0, 1, 2, 3}) bundle.add(beat("a", day));
  auto days = [&] {
    std::string text;
    for (const auto& h : bundle.buffer.elements()) text += formatHeartbeatDay(h.date).value_or("?").substr(8) + " ";
    return text;
  };
  EXPECT_EQ(days(), "04 02 03 ");
  // Day 10 has no heartbeat, so nothing is taken, yet afterwards the slots run from oldest to
  // newest.
  EXPECT_FALSE(bundle.takeHeartbeat(kBase.adding(9 * kDay)));
  EXPECT_EQ(days(), "02 03 04 ");
}

TEST(HeartbeatsBundle, OverwritingTheOldestResetsItsPeriodDate) {
  // A single slot, so each add overwrites the previous heartbeat.
  HeartbeatsBundle bundle(1);
  bundle.add(beat("a", 0));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates.at(TimePeriod::daily), kBase);
  bundle.add(beat("a", 1));
  EXPECT_EQ(bundle.lastAddedHeartbeatDates.at(TimePeriod::daily), kBase.adding(kDay));
}

TEST(HeartbeatsBundle, ACorruptTailIndexIsReplacedByADiagnosticHeartbeat) {
  HeartbeatsBundle bundle(30);
  // 40 is no slot among 30, so the push fails with OutOfBoundsPush{40, 30}.
  bundle.buffer.tailIndex = 40;
  bundle.add(beat("agent", 0));
  const auto stored = bundle.buffer.elements();
  ASSERT_EQ(stored.size(), 1u);
  // The heartbeat is stored once, with the failure appended to its agent, and it lands in slot 0.
  EXPECT_EQ(stored[0].agent, "agent error/Out-of-bounds-push-at-index-40-to-ring-buffer-with-end-index-of-30.");
  EXPECT_EQ(bundle.buffer.tailIndex, 1);
}

TEST(RingBuffer, PopFromACorruptTailTouchesNoSlot) {
  // 100 steps back to 99, which is no slot of 3; LLONG_MIN is refused before the subtraction could
  // overflow.
  for (std::int64_t tail : {std::int64_t{100}, std::int64_t{LLONG_MIN}}) {
    RingBuffer<int> ring(3);
    ring.circularQueue = {1, 2, 3};
    ring.tailIndex = tail;
    EXPECT_FALSE(ring.pop());
    EXPECT_EQ(ring.tailIndex, tail);
    // No slot was emptied and the tail did not move.
    EXPECT_EQ(ring.elements(), (std::vector<int>{1, 2, 3}));
  }
}

// --- Header value ---------------------------------------------------------------------------------

TEST(HeartbeatsPayload, EmptyPayloadHeaderIsBase64urlOfGzippedEmptyJSON) {
  const std::string header = HeartbeatsPayload::empty().headerValue();
  // None of '=', '+' or '/' appears: the text is base64url without padding.
  EXPECT_EQ(header.find_first_of("=+/"), std::string::npos);
  const auto bytes = platform::base64UrlDecode(header);
  ASSERT_TRUE(bytes);
  const auto json = VULGzip::dataByInflatingGzippedData(*bytes);
  ASSERT_TRUE(json);
  // Even an empty payload carries the heartbeats key and version 2.
  EXPECT_EQ(textOf(*json), R"({"heartbeats":[],"version":2})");
}

TEST(HeartbeatsPayload, HeaderValueRoundTrips) {
  TestHost host;
  HeartbeatController controller(HeartbeatStorage::instance("1:11:ios:ab"),
                                 [] { return kBase.adding(12 * kDay + 5); });
  // Logged 12 days and 5 seconds after the base, so the date is the 13th day.
  controller.log("qnd-ios/13.1.1 os-version/12.8");
  const HeartbeatsPayload payload = controller.flush();
  const std::string header = payload.headerValue();
  EXPECT_EQ(header.find_first_of("=+/"), std::string::npos);
  const auto decoded = HeartbeatsPayload::fromHeaderValue(header);
  ASSERT_TRUE(decoded);
  // Decoding gives back a payload equal to the flushed one.
  EXPECT_EQ(*decoded, payload);
  EXPECT_EQ(describe(*decoded), "qnd-ios/13.1.1 os-version/12.8:2024-01-13");
  EXPECT_EQ(decoded->toJson()->dump(),
            R"({"heartbeats":[{"agent":"qnd-ios/13.1.1 os-version/12.8","dates":["2024-01-13"]}],"version":2})");
}

TEST(QNDHeartbeatLogger, SendsNoHeaderWhenNothingWasRecordedAndCodesToday) {
  TestHost host;
  auto controller = std::make_shared<HeartbeatController>(HeartbeatStorage::instance("1:12:ios:ab"),
                                                          [] { return kBase; });
  QNDHeartbeatLogger logger(controller, [] { return std::string("agent/1"); });
  // No heartbeat has been recorded yet, so there is no header at all.
  EXPECT_FALSE(logger.headerValue());
  logger.log();
  // The first call takes today's heartbeat and returns 2; with nothing left for today, the second
  // returns 0.
  EXPECT_EQ(logger.heartbeatCodeForToday(), 2);
  EXPECT_EQ(logger.heartbeatCodeForToday(), 0);
  logger.log();  // the day is recorded already
  // Today's heartbeat was already taken and the repeated log stored nothing, so there is still no
  // header.
  EXPECT_FALSE(logger.headerValue());
}

}  // namespace
}  // namespace kv::quenda
