/*
 * Keeps the on-demand quota. A request is refused once the queued uploads reach the upload rate;
 * otherwise its report is written through the environment's writer and a task is posted to the
 * serial queue. That task computes the back-off delay, then uploads the report or holds it (at
 * most four held), then sleeps, and only then frees its place in the quota. Counters, step and
 * held paths share one recursive mutex, so locked methods can call each other.
 */
#include "quenda/crashnest/qcr_on_demand_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "quenda/crashnest/qcr_exception.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_settings.h"

namespace kv::quenda {

QCROnDemandSettings QCROnDemandSettings::from(const QCRSettings& settings) {
  QCROnDemandSettings out;
  out.uploadRate = settings.onDemandUploadRate();
  out.backoffBase = settings.onDemandBackoffBase();
  out.backoffStepDuration = settings.onDemandBackoffStepDuration();
  out.threadSuspensionEnabled = settings.onDemandThreadSuspensionEnabled();
  return out;
}

QCROnDemandModel::QCROnDemandModel(const QCRFileManager& file_manager, Environment environment)
    : file_manager_(file_manager),
      environment_(std::move(environment)),
      queue_(std::make_unique<platform::SerialQueue>("com.velloran.quenda.crashnest.on.demand")) {
  if (!environment_.settings) environment_.settings = [] { return QCROnDemandSettings{}; };
  if (!environment_.now) environment_.now = QCRReferenceDateNow;
  if (!environment_.sleep) {
    environment_.sleep = [](std::uint64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  }
  if (!environment_.record) environment_.record = QCRExceptionRecordOnDemandModel;
  last_updated_ = environment_.now();
}

QCROnDemandModel::~QCROnDemandModel() = default;

bool QCROnDemandModel::isQueueFull() const {
  std::lock_guard lock(mutex_);
  return queued_ >= environment_.settings().uploadRate;
}

int QCROnDemandModel::recordedOnDemandExceptionCount() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}
int QCROnDemandModel::droppedOnDemandExceptionCount() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}
int QCROnDemandModel::queuedOperationsCount() const {
  std::lock_guard lock(mutex_);
  return queued_;
}
void QCROnDemandModel::setQueuedOperationsCount(int count) {
  std::lock_guard lock(mutex_);
  queued_ = count;
}
double QCROnDemandModel::currentStep() const {
  std::lock_guard lock(mutex_);
  return current_step_;
}

std::vector<std::string> QCROnDemandModel::storedActiveReportPaths() const {
  std::lock_guard lock(mutex_);
  return stored_active_report_paths_;
}

std::vector<std::string> QCROnDemandModel::takeStoredActiveReportPaths() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(stored_active_report_paths_);
  return out;
}

std::optional<std::string> QCROnDemandModel::recordOnDemandExceptionWithModel(const QNDExceptionModel& model) {
  return environment_.record(model, recordedOnDemandExceptionCount(), droppedOnDemandExceptionCount(),
                             environment_.settings().threadSuspensionEnabled);
}

// Moves the step by the elapsed time counted in step durations: up while the queue is full, down
// otherwise, kept within 0..100. Example: step 2, duration 6 and 9 seconds since the last change
// give 3.5 when full and 0.5 when not; a duration of 0 or less leaves the step unchanged.
double QCROnDemandModel::calculateStepDuration() {
  std::lock_guard lock(mutex_);
  const double now = environment_.now();
  const bool full = isQueueFull();
  // -1 marks a step never computed: it starts at 0 from now, so time before the first call does
  // not count.
  if (current_step_ == -1.0) {
    current_step_ = 0;
    last_updated_ = now;
  }
  const double step_duration = environment_.settings().backoffStepDuration;
  const double delta = step_duration > 0 ? (now - last_updated_) / step_duration : 0;
  const double result = full ? std::min(current_step_ + delta, 100.0) : std::max(current_step_ - delta, 0.0);
  // The time mark moves only with the step; while the step stays at 0 or 100, elapsed time keeps
  // counting from the last change.
  if (result != current_step_) {
    current_step_ = result;
    last_updated_ = now;
  }
  return result;
}

// With the defaults (rate 10, base 1.5) and step 2: 60 / 10 × 2.25 = 13.5 seconds.
double QCROnDemandModel::calculateUploadDelay() {
  const QCROnDemandSettings settings = environment_.settings();
  const double step = calculateStepDuration();
  const double delay = 60.0 / settings.uploadRate * std::pow(settings.backoffBase, step);
  // A rate of 0 divides to infinity, so any non-finite delay becomes the 3600-second maximum.
  if (!std::isfinite(delay)) return kQCRMaxOnDemandUploadDelay;
  return std::min(delay, kQCRMaxOnDemandUploadDelay);
}

void QCROnDemandModel::implementOnDemandUploadDelay(std::uint64_t seconds) const { environment_.sleep(seconds); }

// A refused exception counts as both recorded and dropped. A failed write changes no counter. A
// written one resets the dropped count.
bool QCROnDemandModel::recordOnDemandExceptionIfQuota(const QNDExceptionModel& model, bool data_collection_enabled,
                                                      QCROnDemandReportHandler& handler) {
  std::lock_guard lock(mutex_);
  if (isQueueFull()) {
    QCRDebugLog("No available on-demand quota, dropping report");
    ++dropped_;
    ++recorded_;
    return false;
  }
  std::shared_ptr<QCRDataCollectionToken> token = QCRDataCollectionToken::validToken();
  const std::optional<std::string> path = recordOnDemandExceptionWithModel(model);
  if (!path) {
    QCRErrorLog("Error recording on-demand exception");
    return false;
  }
  ++queued_;
  ++recorded_;
  dropped_ = 0;

  // The model and the handler are captured by reference, so both must outlive every queued task.
  queue_->post([this, path = *path, token, data_collection_enabled, &handler] {
    const double delay = calculateUploadDelay();
    if (data_collection_enabled) {
      handler.handleOnDemandReportUpload(path, token, true);
      QCRDebugLog("Submitted an on-demand exception, starting delay {:.20f}", delay);
    } else {
      std::optional<std::string> removed;
      {
        std::lock_guard inner(mutex_);
        // Newest first. A fifth held report pushes out the oldest, whose file is deleted and which
        // then counts as dropped instead of recorded.
        stored_active_report_paths_.insert(stored_active_report_paths_.begin(), path);
        if (stored_active_report_paths_.size() > kQCRMaxStoredOnDemandReports) {
          removed = stored_active_report_paths_.back();
          stored_active_report_paths_.pop_back();
          --recorded_;
          ++dropped_;
        }
      }
      if (removed) file_manager_.removeItemAtPath(removed);
      QCRDebugLog("Stored an on-demand exception, starting delay {:.20f}", delay);
    }
    // The sleep runs on the serial queue, so it also holds back the next task; fractions are cut
    // off (13.5 becomes 13).
    implementOnDemandUploadDelay(static_cast<std::uint64_t>(delay));
    std::lock_guard inner(mutex_);
    --queued_;
  });
  return true;
}

// Returns once a marker posted after all earlier tasks has run; called from the model's own queue
// it would wait forever.
void QCROnDemandModel::drainForTesting() {
  std::promise<void> done;
  queue_->post([&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace kv::quenda
