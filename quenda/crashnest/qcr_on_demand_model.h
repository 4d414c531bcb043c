#pragma once
// The quota and back-off of on-demand exceptions: reports the application asks for while it
// keeps running. Each one becomes a report directory of its own that is sent at once (or held
// while collection is off), so at most `onDemandUploadRate` may wait for upload at a time, and
// consecutive uploads are spaced by
//
//   delay = min(3600, 60 / rate × base ^ step) seconds
//
// where the step grows by one per `onDemandBackoffStepDuration` seconds while the queue is full
// and decays at the same pace while it has room (never below 0, never above 100).
//
// The check-and-queue step runs under the model's lock; the uploads and their delays run one at
// a time on the model's own serial queue, so a delay holds back the next upload too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qnd_exception_model.h"

namespace kv::quenda {

class QCRFileManager;
class QCRSettings;

// What the model reads from the settings, each time it needs it.
struct QCROnDemandSettings {
  double uploadRate = 10;
  double backoffBase = 1.5;
  double backoffStepDuration = 6;
  bool threadSuspensionEnabled = true;
  static QCROnDemandSettings from(const QCRSettings& settings);
};

// Sends one on-demand report (the existing-report manager does).
class QCROnDemandReportHandler {
 public:
  virtual ~QCROnDemandReportHandler() = default;
  virtual void handleOnDemandReportUpload(const std::string& path, const std::shared_ptr<QCRDataCollectionToken>& token,
                                          bool urgent) = 0;
};

inline constexpr std::size_t kQCRMaxStoredOnDemandReports = 4;
inline constexpr double kQCRMaxOnDemandUploadDelay = 3600;

class QCROnDemandModel {
 public:
  struct Environment {
    std::function<QCROnDemandSettings()> settings;
    // Seconds since the reference date (empty: the system clock).
    std::function<double()> now;
    // Blocks the calling thread for whole seconds (empty: a real sleep).
    std::function<void(std::uint64_t)> sleep;
    // Writes the report of one exception; its path or nothing (empty: the crash-time writer).
    std::function<std::optional<std::string>(const QNDExceptionModel&, int recorded, int dropped, bool suspend)> record;
  };

  QCROnDemandModel(const QCRFileManager& file_manager, Environment environment);
  ~QCROnDemandModel();

  // True when the exception was recorded and its upload (or hold) queued.
  bool recordOnDemandExceptionIfQuota(const QNDExceptionModel& model, bool data_collection_enabled,
                                      QCROnDemandReportHandler& handler);
  std::optional<std::string> recordOnDemandExceptionWithModel(const QNDExceptionModel& model);

  bool isQueueFull() const;
  double calculateStepDuration();
  double calculateUploadDelay();
  void implementOnDemandUploadDelay(std::uint64_t seconds) const;

  int recordedOnDemandExceptionCount() const;
  int droppedOnDemandExceptionCount() const;
  int queuedOperationsCount() const;
  double currentStep() const;
  void setQueuedOperationsCount(int count);

  // The reports held while collection is off, newest first; taking them empties the list.
  std::vector<std::string> storedActiveReportPaths() const;
  std::vector<std::string> takeStoredActiveReportPaths();

  // Waits until every queued operation has run (tests).
  void drainForTesting();

 private:
  const QCRFileManager& file_manager_;
  Environment environment_;
  mutable std::recursive_mutex mutex_;
  int recorded_ = 0;
  int dropped_ = 0;
  int queued_ = 0;
  double last_updated_ = 0;
  double current_step_ = -1.0;
  std::vector<std::string> stored_active_report_paths_;
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace kv::quenda
