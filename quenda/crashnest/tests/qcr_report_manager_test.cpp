// The launch sequence in this process, with a stand-in crash-time context and transport: which
// reports of earlier launches are kept, sent or deleted, and where each one ends up.

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/crashnest/qcr_install_identifier_model.h"
#include "quenda/crashnest/qcr_report_adapter.h"
#include "quenda/crashnest/qcr_report_manager.h"
#include "quenda/crashnest/qcr_user_defaults.h"
#include "quenda/crashnest/qnd_crashnest.h"
#include "quenda/crashnest/tests/crash_child.h"
#include "quenda/crashnest/tests/settings_test_support.h"
#include "testing/bad_files.h"
#include "testing/log_capture.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using testing::SettingsHost;
using testing::TempDir;
using testing::Waiter;

// Records every report handed over and answers as told: written, failed, or never.
class FakeTransport : public QCRReportTransport {
 public:
  enum class Answer { written, notWritten, error, never };

  void sendReport(std::shared_ptr<const VDTCOREventDataObject> report, long qos_tier,
                  VDTCORTransportCompletion completion) override {
    std::lock_guard lock(mutex_);
    const auto* adapter = dynamic_cast<const QCRReportAdapter*>(report.get());
    std::string names;
    for (const QCRReportFile& file : adapter->files()) names += file.name + " ";
    sent_.push_back(names);
    tiers_.push_back(qos_tier);
    switch (answer) {
      case Answer::written: completion(true, std::nullopt); break;
      case Answer::notWritten: completion(false, std::nullopt); break;
      case Answer::error: completion(false, QNDError("test", 1)); break;
      case Answer::never: held_.push_back(std::move(completion)); break;
    }
  }
  std::size_t sentCount() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  std::vector<long> tiers() const {
    std::lock_guard lock(mutex_);
    return tiers_;
  }
  // The file names of each report handed over, each followed by a space.
  std::vector<std::string> sentFiles() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  Answer answer = Answer::written;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<long> tiers_;
  std::vector<VDTCORTransportCompletion> held_;
};

class FixedInstallations : public InstallationsProtocol {
 public:
  void installationID(IDCompletion completion) override { completion(std::string("fid-1"), std::nullopt); }
  void authToken(TokenCompletion completion) override { completion(std::string("token-1"), std::nullopt); }
};

template <typename T>
std::optional<T> await(const Promise<T>& promise, double seconds = 20) {
  Waiter<T> waiter;
  promise.observe(defaultPromiseQueue(), [&](const T& value) { waiter.set(value); }, [](const QNDError&) {});
  return waiter.wait(seconds);
}

class ReportManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { QNDSetLoggerLevelNotice(); }
  void SetUp() override {
    QNDSetLoggerLevelDebug();
    files_ = std::make_shared<QCRFileManager>();
    ASSERT_TRUE(files_->createReportDirectories());
  }

  // A report of an earlier launch, started `started_at` seconds after 1970.
  fs::path addReport(const std::string& id, std::uint64_t started_at, bool with_events = true,
                     const std::string& where = "active", bool with_identity = true) {
    const fs::path dir = fs::path(files_->structurePath()) / where / id;
    fs::create_directories(dir);
    if (with_identity) {
      std::ofstream(dir / "metadata.qcrrecord")
          << "{\"identity\":{\"session_id\":\"" << id << "\",\"started_at\":" << started_at << "}}\n";
    } else {
      std::ofstream(dir / "metadata.qcrrecord") << "{\"host\":{}}\n";
    }
    if (with_events) std::ofstream(dir / "signal.qcrrecord") << "{\"signal\":{\"number\":11}}\n";
    return dir;
  }

  std::shared_ptr<QCRReportManager> make(bool collection_enabled) {
    collection_.store(collection_enabled);
    arbiter_ = std::make_shared<QCRDataCollectionArbiter>([this] { return collection_.load(); },
                                                          nlohmann::json::object(), defaults_);
    auto data = std::make_shared<QCRManagerData>();
    data->velloranAppID = "1:1:linux:test";
    data->transport = transport_;
    data->fileManager = files_;
    data->dataArbiter = arbiter_;
    data->appIDModel = QCRApplicationIdentifierModel::create();
    data->installIDModel = std::make_shared<QCRInstallIdentifierModel>(std::make_shared<FixedInstallations>(), defaults_);
    data->executionIDModel = std::make_shared<QCRExecutionIdentifierModel>();
    data->settings = std::make_shared<QCRSettings>(*files_, data->appIDModel, nlohmann::json::object());
    data->contextManager = std::make_shared<QCRContextManager>();
    data->queue = std::make_shared<platform::SerialQueue>("com.velloran.quenda.crashnest.startup");
    data->settingsOptions.endpoint.host = "127.0.0.1:1";
    data->urgentUploadWaitSeconds = 0.5;
    data->handlerCheckDelaySeconds = -1;
    // The crash-time context of this launch: its metadata, nothing installed.
    data->startContext = [](const QCRInternalReport& report) {
      std::ofstream(report.metadataPath()) << "{\"identity\":{\"session_id\":\"" << report.identifier()
                                           << "\",\"started_at\":9999999999}}\n";
      return Promise<Empty>::resolved(Empty{});
    };
    data_ = data;
    auto uploader = std::make_shared<QCRReportUploader>(data);
    existing_ = std::make_shared<QCRExistingReportManager>(data, uploader);
    return std::make_shared<QCRReportManager>(data, existing_, nullptr);
  }

  std::vector<std::string> names(const std::string& where) const {
    std::vector<std::string> out;
    for (const std::string& path : files_->contentsOfDirectory(files_->structurePath() + "/" + where)) {
      out.push_back(fs::path(path).filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until every operation queued so far on the start-up queue has run.
  void drain() { ASSERT_TRUE(data_->queue->sync([] {})); }

  SettingsHost host_;
  TempDir defaults_dir_;
  QCRUserDefaults defaults_{defaults_dir_.path()};
  std::atomic<bool> collection_{false};
  std::shared_ptr<QCRFileManager> files_;
  std::shared_ptr<QCRDataCollectionArbiter> arbiter_;
  std::shared_ptr<QCRManagerData> data_;
  std::shared_ptr<QCRExistingReportManager> existing_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(ReportManagerTest, WithCollectionOffSixReportsArePrunedToFourAndSentOnlyWhenAsked) {
  for (int i = 1; i <= 6; ++i) addReport("r" + std::to_string(i), 1000 + i);
  addReport("empty", 2000, /*with_events=*/false);
  addReport("anonymous", 3000, true, "active", /*with_identity=*/false);
  auto manager = make(false);
  Promise<bool> sequence = manager->startWithProfiling();

  std::optional<std::optional<QCRInternalReport>> newest = await(manager->checkForUnsentReports());
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->identifier(), "r6");
  EXPECT_EQ(existing_->unsentReportsCount(), 4u);
  EXPECT_TRUE(host_.host().log().contains("Deleting 2 unsent reports over the limit of 4"));
  drain();
  const std::string current = manager->currentReport()->directoryName();
  // The folder without an identity is removed with the empty and the old ones.
  std::vector<std::string> expected = {"r3", "r4", "r5", "r6", current};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names("active"), expected);
  EXPECT_EQ(transport_->sentCount(), 0u);

  // A second check hears of none.
  std::optional<std::optional<QCRInternalReport>> again = await(manager->checkForUnsentReports());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(host_.host().log().contains("should be called once per execution"));

  ASSERT_TRUE(await(manager->sendUnsentReports()));
  EXPECT_EQ(transport_->sentCount(), 4u);
  EXPECT_EQ(transport_->tiers(), std::vector<long>(4, 4));
  EXPECT_TRUE(names("processing").empty());
  EXPECT_TRUE(names("prepared").empty());
  EXPECT_EQ(names("active"), std::vector<std::string>{current});
  EXPECT_EQ(await(sequence), std::optional<bool>(true));
}

TEST_F(ReportManagerTest, DeleteRemovesEarlierReportsAndKeepsThisLaunchs) {
  addReport("r1", 1001);
  addReport("r2", 1002);
  addReport("left-processing", 900, true, "processing");
  addReport("left-prepared", 900, true, "prepared");
  auto manager = make(false);
  manager->startWithProfiling();
  ASSERT_TRUE(await(manager->deleteUnsentReports()));
  EXPECT_EQ(names("active"), std::vector<std::string>{manager->currentReport()->directoryName()});
  EXPECT_TRUE(names("processing").empty());
  EXPECT_TRUE(names("prepared").empty());
  EXPECT_EQ(transport_->sentCount(), 0u);
}

TEST_F(ReportManagerTest, TurningCollectionOnWhileWaitingSendsThem) {
  addReport("r1", 1001);
  addReport("r2", 1002);
  auto manager = make(false);
  Promise<bool> sequence = manager->startWithProfiling();
  ASSERT_TRUE(await(manager->checkForUnsentReports()));
  EXPECT_EQ(transport_->sentCount(), 0u);
  collection_.store(true);
  arbiter_->setCrashnestCollectionEnabled(true);
  EXPECT_EQ(await(sequence), std::optional<bool>(true));
  ASSERT_TRUE(await(manager->unsentReportsHandled()));
  EXPECT_EQ(transport_->sentCount(), 2u);
  EXPECT_EQ(names("active"), std::vector<std::string>{manager->currentReport()->directoryName()});
}

TEST_F(ReportManagerTest, WithCollectionOnEarlierReportsAndLeftoversAreSentAtOnce) {
  addReport("r1", 1001);
  addReport("left-processing", 900, true, "processing");
  addReport("left-prepared", 900, true, "prepared");
  auto manager = make(true);
  EXPECT_EQ(await(manager->startWithProfiling()), std::optional<bool>(true));
  ASSERT_TRUE(await(manager->unsentReportsHandled()));
  EXPECT_EQ(transport_->sentCount(), 3u);
  EXPECT_TRUE(names("processing").empty());
  EXPECT_TRUE(names("prepared").empty());
  // The decision was made at launch: a later delete changes nothing.
  std::optional<std::optional<QCRInternalReport>> none = await(manager->checkForUnsentReports());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// One rule for a crash record that cannot be used (an empty one from a disk that was full at
// crash time, one with bytes but no readable line, one of 200 MB, a folder or a link in its place): it is no record. It is never sent;
// a report with no other event record is removed unsent; each case says so in the log. The
// reports are those of a real crash of a child process, damaged afterwards.
TEST_F(ReportManagerTest, AnUnusableCrashRecordIsNeverSentAndItsReportIsRemovedWithALogLine) {
  KV_SKIP_CRASH_TEST_UNDER_SANITIZER();
  TempDir child_home;
  testing::HelperChild child(KV_CRASHNEST_SCENARIO_HELPER, {"segv"}, child_home.path());
  fs::path crashed;
  while (auto line = child.readLine()) {
    if (line->rfind("report ", 0) == 0) crashed = line->substr(7);
  }
  ASSERT_TRUE(WIFSIGNALED(child.wait()));
  ASSERT_TRUE(fs::is_regular_file(crashed / "signal.qcrrecord"));

  const fs::path active = fs::path(files_->structurePath()) / "active";
  const auto copy = [&](const std::string& name) {
    fs::copy(crashed, active / name, fs::copy_options::recursive);
    const fs::path record = active / name / "signal.qcrrecord";
    fs::remove(record);
    return record;
  };
  const auto create = [](const fs::path& path) { std::ofstream out(path); };
  create(copy("empty"));
  // Bytes, but no line that reads: damaged, or the first line cut short by a kill.
  std::ofstream(copy("damaged"), std::ios::binary) << std::string("\x00\x00\x7f\xff\x13\n\x00\x01", 8);
  {
    const std::string whole = platform::readWholeFile(crashed / "signal.qcrrecord").bytes;
    std::ofstream(copy("cut-short"), std::ios::binary) << whole.substr(0, whole.find('\n') / 2);
  }
  create(copy("oversized"));
  fs::resize_file(active / "oversized" / "signal.qcrrecord", 200u * 1024 * 1024);
  fs::create_directory(copy("folder"));
  fs::create_symlink(active / "link" / "binary_images.qcrrecord", copy("link"));
  // An error record beside the empty crash record: that report still goes out, without it.
  create(copy("empty-beside-an-error"));
  fs::copy_file(crashed / "signal.qcrrecord", active / "empty-beside-an-error" / "errors_a.qcrrecord");

  auto manager = make(true);
  EXPECT_EQ(await(manager->startWithProfiling()), std::optional<bool>(true));
  ASSERT_TRUE(await(manager->unsentReportsHandled()));
  drain();
  ASSERT_EQ(transport_->sentFiles().size(), 1u);
  const std::string sent = transport_->sentFiles()[0];
  EXPECT_NE(sent.find("errors_a.qcrrecord "), std::string::npos) << sent;
  EXPECT_EQ(sent.find("signal.qcrrecord "), std::string::npos) << sent;
  EXPECT_EQ(names("active"), std::vector<std::string>{manager->currentReport()->directoryName()});
  for (const auto& [report, why] : std::vector<std::pair<std::string, std::string>>{
           {"empty", "empty"},
           {"damaged", "no readable line"},
           {"cut-short", "no readable line"},
           {"oversized", "larger than 8388608 bytes"},
           {"folder", "not a regular file"},
           {"link", "a link"}}) {
    EXPECT_TRUE(host_.host().log().contains("Removing report " + (active / report).string() +
                                            " unsent: its records cannot be used: signal.qcrrecord (" + why + ")"))
        << report;
  }
  EXPECT_TRUE(host_.host().log().contains("signal.qcrrecord is empty; the file is left out of the report"));
}

TEST_F(ReportManagerTest, AFailedTransportWriteLeavesTheReportPrepared) {
  const std::vector<std::pair<FakeTransport::Answer, const char*>> cases = {
      {FakeTransport::Answer::notWritten, "failure writing VelloranDataTransport event"},
      {FakeTransport::Answer::error, "VelloranDataTransport error"}};
  for (const auto& [answer, message] : cases) {
    SCOPED_TRACE(message);
    transport_->answer = answer;
    addReport("r" + std::to_string(static_cast<int>(answer)), 1001);
    auto manager = make(true);
    EXPECT_EQ(await(manager->startWithProfiling()), std::optional<bool>(true));
    ASSERT_TRUE(await(manager->unsentReportsHandled()));
    EXPECT_EQ(names("prepared"), std::vector<std::string>{"r" + std::to_string(static_cast<int>(answer))});
    EXPECT_TRUE(host_.host().log().contains(message));
    fs::remove_all(files_->preparedPath() + "/r" + std::to_string(static_cast<int>(answer)));
  }
}

// After a launch that died early the send is urgent and waits for the transport, but not for
// ever: a transport that never answers leaves the report in prepared and the launch goes on.
TEST_F(ReportManagerTest, AnUrgentSendToATransportThatNeverAnswersGivesUpAndKeepsTheReport) {
  addReport("r1", 1001);
  QCRLaunchMarkerModel(*files_).createLaunchFailureMarker();
  transport_->answer = FakeTransport::Answer::never;
  auto manager = make(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(await(manager->startWithProfiling()), std::optional<bool>(true));
  ASSERT_TRUE(await(manager->unsentReportsHandled()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(manager->launchFailureMarkerWasPresent());
  EXPECT_EQ(transport_->sentCount(), 1u);
  EXPECT_EQ(names("prepared"), std::vector<std::string>{"r1"});
  EXPECT_TRUE(host_.host().log().contains("stays prepared for the next launch"));
}

// In a process whose crash-time context is not set up, an old report takes no annotations:
// each call is dropped with a line naming it.
TEST_F(ReportManagerTest, AnOldReportTakesNoAnnotationsBeforeTheContextIsReady) {
  const fs::path old = addReport("old", 100);
  std::optional<QCRInternalReport> internal = QCRInternalReport::reportWithPath(old.string());
  ASSERT_TRUE(internal);
  {
    QNDCrashnestReport report(*internal);
    EXPECT_EQ(report.reportID(), "old");
    EXPECT_TRUE(report.hasCrash());
    report.log("dropped");
    report.setUserID(std::string("someone"));
    report.setCustomValue("v", "k");
  }
  for (const char* method : {"log:", "setUserID:", "setCustomValue:forKey:"}) {
    EXPECT_TRUE(host_.host().log().contains(std::string(method) +
                                            " failed for QNDCrashnestReport because Crashnest context isn't initialized."))
        << method;
  }
  EXPECT_FALSE(fs::exists(old / "log_a.qcrrecord"));
  EXPECT_FALSE(fs::exists(old / "internal_incremental_kv.qcrrecord"));
  EXPECT_FALSE(fs::exists(old / "user_incremental_kv.qcrrecord"));
}

// What a user or another program may leave where one of the reporter's folders belongs, at a
// start with collection on or off (then told to delete): the start goes on with a real folder
// there, what stood there is set aside, and a folder or file a link named keeps its names, bytes
// and modes.
struct ForeignFolderRow {
  const char* folder;  // below the reporter's root
  test_support::BadFolder kind;
  bool collection;
};

void PrintTo(const ForeignFolderRow& row, std::ostream* out) {
  *out << test_support::nameOf(row.kind) << " at \"" << row.folder << "\", collection " << (row.collection ? "on" : "off");
}

class ForeignItemAtStart : public ReportManagerTest, public ::testing::WithParamInterface<ForeignFolderRow> {};

TEST_P(ForeignItemAtStart, TheStartGoesOnAndWhatALinkNamesIsLeftAlone) {
  const ForeignFolderRow& row = GetParam();
  addReport("r1", 1001);
  addReport("left-processing", 900, true, "processing");
  addReport("left-prepared", 900, true, "prepared");
  TempDir elsewhere;
  const fs::path place = *row.folder ? fs::path(files_->rootPath()) / row.folder : fs::path(files_->rootPath());
  test_support::plantBadFolder(place, row.kind, elsewhere.path());
  const auto before = test_support::snapshotOf(elsewhere.path());
  const test_support::LogCapture log;

  auto manager = make(row.collection);
  ASSERT_EQ(await(manager->startWithProfiling()), std::optional<bool>(true));
  ASSERT_TRUE(await(row.collection ? manager->unsentReportsHandled() : manager->deleteUnsentReports()));
  drain();

  EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), before);
  EXPECT_EQ(fs::symlink_status(place).type(), fs::file_type::directory);
  ASSERT_TRUE(manager->currentReport());
  EXPECT_EQ(fs::symlink_status(manager->currentReport()->path()).type(), fs::file_type::directory);
  EXPECT_EQ(names("active"), std::vector<std::string>{manager->currentReport()->directoryName()});
  // Kept beside it for whoever wants it, with a line that says so.
  EXPECT_TRUE(log.contains(place.string() + " is a "));
  const fs::file_type aside = fs::symlink_status(place.string() + ".damaged").type();
  switch (row.kind) {
    case test_support::BadFolder::linkToFolder:
    case test_support::BadFolder::linkToFile: EXPECT_EQ(aside, fs::file_type::symlink); break;
    case test_support::BadFolder::fifo: EXPECT_EQ(aside, fs::file_type::fifo); break;
    case test_support::BadFolder::file: EXPECT_EQ(aside, fs::file_type::regular); break;
  }
}

std::vector<ForeignFolderRow> foreignFolderRows() {
  std::vector<ForeignFolderRow> rows;
  for (const char* folder : {"", "v5", "v5/reports", "v5/reports/active", "v5/reports/processing",
                             "v5/reports/prepared"}) {
    for (const test_support::BadFolder kind : test_support::kBadFolders) {
      for (const bool collection : {false, true}) rows.push_back({folder, kind, collection});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignItemAtStart, ::testing::ValuesIn(foreignFolderRows()),
                         [](const ::testing::TestParamInfo<ForeignFolderRow>& row_info) {
                           std::string folder = fs::path(row_info.param.folder).filename().string();
                           if (folder.empty()) folder = "root";
                           return folder + "_" + test_support::wordOf(row_info.param.kind) +
                                  (row_info.param.collection ? "_CollectionOn" : "_CollectionOff");
                         });

}  // namespace
}  // namespace kv::quenda
