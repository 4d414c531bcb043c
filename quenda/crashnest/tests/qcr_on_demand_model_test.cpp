// On-demand exceptions: the quota, the held reports and the back-off, on a clock of the test's.

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_on_demand_model.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestHost;

// Holds every upload delay until the test lets them go; records what was asked.
class Sleeper {
 public:
  void operator()(std::uint64_t seconds) {
    std::unique_lock lock(mutex_);
    slept_.push_back(seconds);
    released_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  std::vector<std::uint64_t> slept() {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  std::vector<std::uint64_t> slept_;
};

class RecordingHandler : public QCROnDemandReportHandler {
 public:
  void handleOnDemandReportUpload(const std::string& path, const std::shared_ptr<QCRDataCollectionToken>& token,
                                  bool urgent) override {
    std::lock_guard lock(mutex_);
    paths.push_back(path);
    valid_tokens = valid_tokens && QCRTokenIsValid(token);
    all_urgent = all_urgent && urgent;
  }
  std::mutex mutex_;
  std::vector<std::string> paths;
  bool valid_tokens = true;
  bool all_urgent = true;
};

class OnDemandModelTest : public ::testing::Test {
 protected:
  std::unique_ptr<QCROnDemandModel> make(QCROnDemandSettings settings, bool sleep_held = false) {
    QCROnDemandModel::Environment environment;
    environment.settings = [settings] { return settings; };
    environment.now = [this] { return now_; };
    if (sleep_held) {
      environment.sleep = [this](std::uint64_t seconds) { sleeper_(seconds); };
    } else {
      environment.sleep = [this](std::uint64_t seconds) { sleeps_.push_back(seconds); };
    }
    environment.record = [this](const QNDExceptionModel&, int recorded, int dropped, bool) -> std::optional<std::string> {
      counts_.emplace_back(recorded, dropped);
      const fs::path report = dir_.path() / ("report-" + std::to_string(counts_.size()));
      fs::create_directories(report);
      return report.string();
    };
    return std::make_unique<QCROnDemandModel>(file_manager_, std::move(environment));
  }

  TestHost host_;
  TempDir dir_;
  QCRFileManager file_manager_;
  double now_ = 1000;
  Sleeper sleeper_;
  std::vector<std::uint64_t> sleeps_;
  std::vector<std::pair<int, int>> counts_;
  RecordingHandler handler_;
  QNDExceptionModel exception_ = QNDExceptionModel::exceptionModelWithName("Boom", "on demand");
};

TEST_F(OnDemandModelTest, TheEleventhOfTenQueuedIsDroppedAndTheNextReportCountsIt) {
  auto model = make({10, 1.5, 6, true}, /*sleep_held=*/true);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(model->recordOnDemandExceptionIfQuota(exception_, true, handler_)) << i;
  EXPECT_TRUE(model->isQueueFull());
  EXPECT_FALSE(model->recordOnDemandExceptionIfQuota(exception_, true, handler_));
  EXPECT_EQ(counts_.size(), 10u);  // no report written for the dropped one
  EXPECT_EQ(model->droppedOnDemandExceptionCount(), 1);
  EXPECT_EQ(model->recordedOnDemandExceptionCount(), 11);

  sleeper_.open();
  model->drainForTesting();
  EXPECT_EQ(model->queuedOperationsCount(), 0);
  EXPECT_TRUE(model->recordOnDemandExceptionIfQuota(exception_, true, handler_));
  ASSERT_EQ(counts_.size(), 11u);
  EXPECT_EQ(counts_.back(), std::make_pair(11, 1));
  EXPECT_EQ(model->droppedOnDemandExceptionCount(), 0);
  model->drainForTesting();
  EXPECT_EQ(handler_.paths.size(), 11u);
  EXPECT_TRUE(handler_.valid_tokens);
  EXPECT_TRUE(handler_.all_urgent);
}

TEST_F(OnDemandModelTest, WithCollectionOffTheFifthHeldReportRemovesTheOldestFromDisk) {
  auto model = make({10, 1.5, 6, true});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(model->recordOnDemandExceptionIfQuota(exception_, false, handler_));
  model->drainForTesting();
  EXPECT_TRUE(handler_.paths.empty());
  const std::vector<std::string> held = model->storedActiveReportPaths();
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(fs::path(held.front()).filename(), "report-5");
  EXPECT_EQ(fs::path(held.back()).filename(), "report-2");
  EXPECT_FALSE(fs::exists(dir_.path() / "report-1"));
  EXPECT_TRUE(fs::exists(dir_.path() / "report-2"));
  EXPECT_EQ(model->recordedOnDemandExceptionCount(), 4);
  EXPECT_EQ(model->droppedOnDemandExceptionCount(), 1);
  EXPECT_EQ(model->takeStoredActiveReportPaths().size(), 4u);
  EXPECT_TRUE(model->storedActiveReportPaths().empty());
}

TEST_F(OnDemandModelTest, TheFirstUploadWaitsSixSecondsWithTheDefaults) {
  auto model = make({10, 1.5, 6, true});
  ASSERT_TRUE(model->recordOnDemandExceptionIfQuota(exception_, true, handler_));
  model->drainForTesting();
  EXPECT_EQ(sleeps_, std::vector<std::uint64_t>{6});
}

// The back-off: each row sets the queue state and the time passed since the last step change.
TEST_F(OnDemandModelTest, BackOffTable) {
  struct Row {
    const char* what;
    QCROnDemandSettings settings;
    double start_step;  // -1: not started
    bool full;
    double elapsed;
    double step;
    double delay;
  };
  const std::vector<Row> rows = {
      {"first call starts at step 0", {10, 1.5, 6, true}, -1, false, 50, 0, 6},
      {"full for two steps", {10, 1.5, 6, true}, 0, true, 12, 2, 13.5},
      {"full for half a step", {10, 1.5, 6, true}, 0, true, 3, 0.5, 6 * std::pow(1.5, 0.5)},
      {"room decays a step", {10, 1.5, 6, true}, 3, false, 6, 2, 13.5},
      {"decay below 0 is held at 0", {10, 1.5, 6, true}, 1, false, 600, 0, 6},
      {"the step stops at 100", {10, 1.5, 6, true}, 99, true, 6000, 100, 3600},
      {"the delay stops at an hour", {1, 2, 1, true}, 0, true, 10, 10, 3600},
      {"rate 60, base 2, step 3", {60, 2, 3, true}, 0, true, 6, 2, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto model = make(row.settings);
    if (row.start_step >= 0) {
      (void)model->calculateStepDuration();
      if (row.start_step > 0) {
        // A full queue climbs to the start step.
        model->setQueuedOperationsCount(static_cast<int>(row.settings.uploadRate));
        now_ += row.start_step * row.settings.backoffStepDuration;
        ASSERT_DOUBLE_EQ(model->calculateStepDuration(), row.start_step);
      }
    }
    model->setQueuedOperationsCount(row.full ? static_cast<int>(row.settings.uploadRate) : 0);
    EXPECT_EQ(model->isQueueFull(), row.full);
    now_ += row.elapsed;
    const double delay = model->calculateUploadDelay();
    EXPECT_NEAR(model->currentStep(), row.step, 1e-9);
    EXPECT_NEAR(delay, row.delay, 1e-6);
  }
}

}  // namespace
}  // namespace kv::quenda
