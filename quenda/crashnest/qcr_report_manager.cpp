/*
 * Connects packaged crash reports to the event transport, uploads them, prunes the reports that
 * earlier launches left, and runs the launch sequence. QCRReportManager::startWithProfiling first
 * has QCRExistingReportManager sort and trim the folders of earlier launches, then sets up this
 * launch's report and starts crash reporting. After that it either uploads at once, when automatic
 * collection is on, or waits for sendUnsentReports or deleteUnsentReports through its promises. A
 * report goes from active through processing to prepared, and then out through QCRReportUploader,
 * a QCRReportAdapter and VelloranReportTransport. Path lists and the install pair sit behind
 * mutexes, and removals and uploads are posted to data_->queue so that they run in order.
 */
#include "quenda/crashnest/qcr_report_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <set>
#include <filesystem>

#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_protocol.h"
#include "quenda/VelloranDataTransport/vdtcor_transport.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_coordinator.h"
#include "quenda/crashnest/qcr_application.h"
#include "quenda/crashnest/qcr_exception.h"
#include "quenda/crashnest/qcr_install_identifier_model.h"
#include "quenda/crashnest/qcr_loaded_images.h"
#include "quenda/crashnest/qcr_mach_exception.h"
#include "quenda/crashnest/qcr_report_adapter.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_signal.h"
#include "quenda/crashnest/qcr_symbolication.h"
#include "quenda/crashnest/qcr_user_logging.h"
#include "quenda/crashnest/qcr_utilities.h"

namespace kv::quenda {

namespace fs = std::filesystem;

namespace {

// The QCRReportTransport that QCRMakeVelloranReportTransport builds; it owns one VDTCORTransport
// by value and talks to the shared upload coordinator and storage.
class VelloranReportTransport : public QCRReportTransport {
 public:
  explicit VelloranReportTransport(VDTCORTransport transport) : transport_(std::move(transport)) {}

  void sendReport(std::shared_ptr<const VDTCOREventDataObject> report, long qos_tier,
                  VDTCORTransportCompletion completion) override {
    std::shared_ptr<VDTCOREvent> event = transport_.eventForTransport();
    event->setDataObject(std::move(report));
    event->setQosTier(qos_tier);
    transport_.sendDataEvent(event, std::move(completion));
  }

  // The transport's own target is cleared first, and kVDTCORTargetFLL only from that clearing's
  // completion, so `done` runs once, after both targets are emptied.
  void deleteWaitingReports(std::function<void()> done) override {
    // The app-quality session events wait there too: they were stored only because crash
    // collection, their subscriber's switch, was on.
    deleteWaitingEvents(transport_.target(), [done] { deleteWaitingEvents(kVDTCORTargetFLL, done); });
  }

  // Releases the uploads held by QCRHoldTransportUploads; with send_waiting it also forces an
  // upload for this transport's target, so waiting events are sent on release.
  void collectionDecisionApplied(bool send_waiting) override {
    std::shared_ptr<VDTCORUploadCoordinator> coordinator = VDTCORUploadCoordinator::sharedInstance();
    coordinator->releaseUploads();
    if (send_waiting) coordinator->forceUploadForTarget(transport_.target());
  }

 private:
  // Batches already formed (an upload under way, or one returned late), then every waiting
  // event, taken into a batch of its own that is deleted with them, then what an earlier run
  // stopped midway through writing left; `done` after the last removal (the store runs its
  // work in order).
  static void deleteWaitingEvents(long target, std::function<void()> done) {
    // An empty `done` becomes a no-op so the nested callbacks can call it without checking.
    if (!done) done = [] {};
    std::shared_ptr<VDTCORStorageProtocol> storage = VDTCORRegistrar::sharedInstance().storageForTarget(target);
    // With no storage for the target there is nothing to delete, and `done` runs at once on the
    // calling thread.
    if (!storage) {
      done();
      return;
    }
    // A missing set of batch IDs counts as none; each removal gets an empty completion, and the
    // code relies on the store keeping its work in order.
    storage->batchIDsForTarget(target, [storage, target, done](std::optional<std::set<std::int32_t>> batch_ids) {
      for (std::int32_t id : batch_ids.value_or(std::set<std::int32_t>{})) storage->removeBatchWithID(id, target, true, {});
      // Takes every event of the target into a new batch; the date passed is 600 seconds after the
      // current time.
      storage->batchWithEventSelector(
          VDTCORStorageEventSelector::eventSelectorForTarget(target),
          Date::fromUnix(static_cast<double>(std::time(nullptr)) + 600),
          [storage, target, done](std::optional<std::int32_t> batch_id, std::optional<VDTCOREventSet> events) {
            // No batch ID means no event was taken, so only the unfinished events are removed; the
            // log shows 0 when the event set is missing.
            if (batch_id) {
              QCRDebugLog("Deleting {} events of target {} waiting for their upload", events ? events->size() : 0,
                          target);
              storage->removeBatchWithID(*batch_id, target, true, {});
            }
            // Runs whether or not a batch was taken and carries `done`, so `done` follows the last
            // queued removal.
            storage->removeUnfinishedEventsForTarget(target, done);
          });
    });
  }

  VDTCORTransport transport_;
};

// Signalled once; waited on with a time limit.
struct Semaphore {
  std::mutex mutex;
  std::condition_variable condition;
  // Never reset: a wait that starts after signal() returns true at once, and the predicate also
  // keeps spurious wakeups from ending a wait.
  bool signalled = false;
  void signal() {
    std::lock_guard lock(mutex);
    signalled = true;
    condition.notify_all();
  }
  bool wait(double seconds) {
    std::unique_lock lock(mutex);
    // False only when the time ran out with no signal; e.g. wait(5.0) with no signal returns false
    // after about five seconds.
    return condition.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return signalled; });
  }
};

// "/x/prepared/ABC" gives "ABC"; a path with a trailing slash gives an empty name. Used only in
// log lines.
std::string lastPathComponent(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

void QCRHoldTransportUploads() { VDTCORUploadCoordinator::sharedInstance()->holdUploads(); }

// Null when the transport cannot be made; data_->transport is then null, and the upload, delete
// and release paths check for that.
std::shared_ptr<QCRReportTransport> QCRMakeVelloranReportTransport() {
  std::optional<VDTCORTransport> transport = VDTCORTransport::make(kQCRTransportMappingID, {}, kQCRTransportTarget);
  if (!transport) return nullptr;
  return std::make_shared<VelloranReportTransport>(std::move(*transport));
}

// --- Uploader ----------------------------------------------------------------------------------

void QCRReportUploader::prepareAndSubmitReport(QCRInternalReport report,
                                               const std::shared_ptr<QCRDataCollectionToken>& token, bool urgent,
                                               bool with_processing) {
  // An invalid token stops the call before any file moves, so the report folder stays where it is.
  if (!QCRTokenIsValid(token)) {
    QCRErrorLog("Data collection disabled and report will not be submitted");
    return;
  }
  QCRApplicationActivity(0xC000, "Crashnest Crash Report Processing", [&] {
    // Urgent mode leaves qiid_ and auth_token_ at their previous values.
    if (urgent) {
      QCRWarningLog(
          "Crashnest skipped rotating the Install ID during urgent mode because it is run on the main thread, which "
          "can't succeed. This can happen if the app crashed the last run and Crashnest is uploading urgently.");
    } else if (data_->installIDModel) {
      // The callback writes the pair under mutex_ because uploadPackagedReportAtPath reads it
      // under the same lock, possibly on another thread.
      data_->installIDModel->regenerateInstallIDIfNeededWithBlock(
          [this](const std::string& installation_id, const std::string& auth_token) {
            std::lock_guard lock(mutex_);
            qiid_ = installation_id;
            auth_token_ = auth_token;
          });
    }
    const QCRFileManager& files = *data_->fileManager;
    const std::string name = report.directoryName();
    // With processing, the folder moves into the processing directory first and the report's path
    // is rebuilt to match, e.g. active/ABC becomes processing/ABC. Without processing,
    // report.path() must already name the folder to move to prepared.
    if (with_processing) {
      if (!files.moveItemAtPath(report.path(), files.processingPath())) {
        QCRErrorLog("Unable to move report for processing");
        return;
      }
      report.setPath(files.processingPath() + "/" + name);
      QCRLoadedImagesLinux images;
      QCRSymbolResolver resolver(images);
      QCRProcessReportOperation operation(report, resolver);
      operation.main();
    }
    // Read before the move, while report.path() still names the folder; the path is not updated
    // after the move to prepared.
    const bool is_crash = report.isCrash();
    const std::optional<Date> crashed_on = report.crashedOnDate();
    if (!files.moveItemAtPath(report.path(), files.preparedPath())) {
      QCRErrorLog("Unable to move report to prepared");
      return;
    }
    QCRInfoLog("[Quenda/Crashnest] Packaged report with id '{}' for submission", report.identifier());
    // The crash is logged to analytics only after this call returns, which in urgent mode means
    // after the wait for the transport.
    uploadPackagedReportAtPath(files.preparedPath() + "/" + name, token, urgent);
    // Only crashes with a known date are logged, as Unix seconds.
    if (is_crash && crashed_on) {
      QCRAnalyticsManager::logCrashWithTimeStamp(crashed_on->unixSeconds(), data_->analytics.get());
    }
  });
}

void QCRReportUploader::uploadPackagedReportAtPath(const std::string& path,
                                                   const std::shared_ptr<QCRDataCollectionToken>& token, bool urgent) {
  QCRDebugLog("Submitting report {}", urgent ? "urgently" : "async");
  if (!QCRTokenIsValid(token)) {
    QCRErrorLog("A report upload was requested with an invalid data collection token.");
    return;
  }
  if (!data_->transport) {
    QCRErrorLog("Failed to send crash report due to failure writing VelloranDataTransport event");
    return;
  }
  // Both values are copied under one lock so the adapter never gets a qiid from one rotation and a
  // token from another.
  std::string qiid;
  std::string auth_token;
  {
    std::lock_guard lock(mutex_);
    qiid = qiid_;
    auth_token = auth_token_;
  }
  // With no install ID model the adapter gets an empty install ID.
  const std::string install_id = data_->installIDModel ? data_->installIDModel->installID() : std::string();
  // The adapter reads the folder when it is created, so what goes out is the folder as it is now.
  auto adapter = std::make_shared<QCRReportAdapter>(path, data_->velloranAppID, install_id, qiid, auth_token);
  // Shared so the completion, which can run after this call returns (non-urgent, or after a
  // timeout), still has a live semaphore.
  auto semaphore = std::make_shared<Semaphore>();
  std::shared_ptr<QCRFileManager> file_manager = data_->fileManager;
  data_->transport->sendReport(
      adapter, kQCRReportQosTier,
      [semaphore, file_manager, path](bool was_written, std::optional<QNDError> error) {
        // On success the semaphore is signalled before the packaged folder is removed, so an
        // urgent caller resumes without waiting for the removal; on failure the folder stays in
        // prepared, and collectExistingReports lists it on a later launch.
        if (was_written && !error) {
          QCRInfoLog("Completed report submission with id: {}", lastPathComponent(path));
          semaphore->signal();
          if (!file_manager->removeItemAtPath(path)) QCRErrorLog("Unable to remove packaged submission");
          return;
        }
        if (error) {
          QCRErrorLog("Failed to send crash report due to VelloranDataTransport error: {}", error->localizedDescription());
        } else {
          QCRErrorLog("Failed to send crash report due to failure writing VelloranDataTransport event");
        }
        semaphore->signal();
      });
  // Only urgent uploads block, for at most urgentUploadWaitSeconds; a non-urgent call returns at
  // once.
  if (urgent && !semaphore->wait(data_->urgentUploadWaitSeconds)) {
    QCRErrorLog("The transport did not answer within {} seconds; report {} stays prepared for the next launch",
                data_->urgentUploadWaitSeconds, lastPathComponent(path));
  }
}

// Removes a packaged folder and logs when the removal fails.
void QCRReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) {
  if (!data_->fileManager->removeItemAtPath(path)) QCRErrorLog("Unable to remove packaged submission");
}

// --- Reports of earlier launches ---------------------------------------------------------------

namespace {

// A report without a usable event record is removed unsent; unusable records are named.
void logRemovalOfReportWithoutEvents(const QCRInternalReport& report) {
  // With no named unusable records nothing is logged, though the caller still removes the report.
  const std::vector<std::string> unusable = report.unusableEventRecords();
  if (unusable.empty()) return;
  std::string names;
  // ["a", "b"] gives "a, b".
  for (const std::string& name : unusable) names += (names.empty() ? "" : ", ") + name;
  QCRErrorLog("Removing report {} unsent: its records cannot be used: {}", report.path(), names);
}

}  // namespace

// The removal is posted so it runs after the work already on the queue; the file manager is
// captured by shared pointer so it outlives this object if needed.
void QCRExistingReportManager::removeOnQueue(const std::string& path) {
  std::shared_ptr<QCRFileManager> files = data_->fileManager;
  data_->queue->post([files, path] { files->removeItemAtPath(path); });
}

// Keeps only real folders and removes everything else: plain files, links (even links to folders),
// and entries whose status cannot be read, since an error gives a type other than directory.
std::vector<std::string> QCRExistingReportManager::reportFolders(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    std::error_code error;
    // The entry itself, not what a link names: only a real folder can be a report.
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::directory) {
      folders.push_back(path);
    } else {
      QCRErrorLog("Removing {}: not a report folder", path);
      removeOnQueue(path);
    }
  }
  return folders;
}

std::vector<std::string> QCRExistingReportManager::getUnsentActiveReportsAndDeleteEmptyOrOld(
    const std::vector<std::string>& paths) {
  std::vector<QCRInternalReport> reports;
  for (const std::string& path : reportFolders(paths)) {
    // A folder that reportWithPath cannot turn into a report is removed.
    if (std::optional<QCRInternalReport> report = QCRInternalReport::reportWithPath(path)) {
      reports.push_back(std::move(*report));
    } else {
      // This launch's folder does not exist yet: one without an identity was left by a launch
      // that died before writing it (or wrote it to a full disk), and it never gets one.
      QCRErrorLog("Removing report folder {}: it has no identity", path);
      removeOnQueue(path);
    }
  }
  // Newest first by creation date; reports without a date sort last, and stable_sort keeps the
  // listing order among equal dates.
  std::stable_sort(reports.begin(), reports.end(), [](const QCRInternalReport& a, const QCRInternalReport& b) {
    return a.dateCreated().value_or(Date{-1e300}) > b.dateCreated().value_or(Date{-1e300});
  });
  std::vector<QCRInternalReport> kept;
  for (QCRInternalReport& report : reports) {
    // Reports without any event are removed.
    if (report.hasAnyEvents()) {
      kept.push_back(std::move(report));
    } else {
      logRemovalOfReportWithoutEvents(report);
      removeOnQueue(report.path());
    }
  }
  {
    // Set from the newest report that has events, chosen before the trim below.
    std::lock_guard lock(mutex_);
    newest_internal_report_.reset();
    if (!kept.empty()) newest_internal_report_ = kept.front();
  }
  // Keeps the four newest. With six kept, the log counts 2, the first four paths are returned, and
  // the fifth and sixth are removed on the queue.
  constexpr std::size_t kLimit = 4;
  if (kept.size() > kLimit) {
    QCRInfoLog(
        "Automatic data collection is disabled. Deleting {} unsent reports over the limit of {} to prevent disk space "
        "from filling up. To take action on these reports, call send/deleteUnsentReports. To turn on automatic data "
        "collection, call setCrashnestCollectionEnabled with true",
        kept.size() - kLimit, kLimit);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i < kLimit) {
      out.push_back(kept[i].path());
    } else {
      removeOnQueue(kept[i].path());
    }
  }
  return out;
}

// getUnsentActiveReportsAndDeleteEmptyOrOld locks mutex_ itself, so it runs before the lock is
// taken here. Processing and prepared folders are only checked for being folders; they are not
// trimmed.
void QCRExistingReportManager::collectExistingReports() {
  std::vector<std::string> active = getUnsentActiveReportsAndDeleteEmptyOrOld(data_->fileManager->activePathContents());
  std::lock_guard lock(mutex_);
  existing_unempty_active_report_paths_ = std::move(active);
  processing_report_paths_ = reportFolders(data_->fileManager->processingPathContents());
  prepared_report_paths_ = reportFolders(data_->fileManager->preparedPathContents());
}

std::size_t QCRExistingReportManager::unsentReportsCount() const {
  std::lock_guard lock(mutex_);
  return existing_unempty_active_report_paths_.size();
}

std::optional<QCRInternalReport> QCRExistingReportManager::newestUnsentReport() const {
  std::lock_guard lock(mutex_);
  // Nothing when no active report was kept, whatever newest_internal_report_ holds.
  if (existing_unempty_active_report_paths_.empty()) return std::nullopt;
  return newest_internal_report_;
}

std::vector<std::string> QCRExistingReportManager::existingUnemptyActiveReportPaths() const {
  std::lock_guard lock(mutex_);
  return existing_unempty_active_report_paths_;
}

// The lists are copied under the lock and are not cleared. Active and on-demand reports are
// handled first, urgent ones on this thread; processing and prepared folders are posted to the
// queue after them and are always sent non-urgently.
void QCRExistingReportManager::sendUnsentReportsWithToken(const std::shared_ptr<QCRDataCollectionToken>& token,
                                                          bool urgent) {
  std::vector<std::string> active;
  std::vector<std::string> processing;
  std::vector<std::string> prepared;
  {
    std::lock_guard lock(mutex_);
    active = existing_unempty_active_report_paths_;
    processing = processing_report_paths_;
    prepared = prepared_report_paths_;
  }
  for (const std::string& path : active) processExistingActiveReportPath(path, token, urgent);
  if (data_->onDemandModel) {
    for (const std::string& path : data_->onDemandModel->takeStoredActiveReportPaths()) {
      processExistingActiveReportPath(path, token, urgent);
    }
  }
  std::shared_ptr<QCRReportUploader> uploader = uploader_;
  std::shared_ptr<QCRFileManager> files = data_->fileManager;
  data_->queue->post([uploader, files, token, processing, prepared] {
    for (const std::string& path : processing) {
      if (std::optional<QCRInternalReport> report = QCRInternalReport::reportWithPath(path)) {
        // Already in the processing directory, so it is moved to prepared and sent without a
        // second processing pass.
        uploader->prepareAndSubmitReport(std::move(*report), token, false, false);
      }
    }
    for (const std::string& path : prepared) {
      // A prepared folder may be gone since collectExistingReports ran, for instance after a
      // successful upload or deleteUnsentReports; missing ones are skipped.
      if (files->fileExistsAtPath(path)) uploader->uploadPackagedReportAtPath(path, token, false);
    }
  });
}

void QCRExistingReportManager::processExistingActiveReportPath(const std::string& path,
                                                               const std::shared_ptr<QCRDataCollectionToken>& token,
                                                               bool urgent) {
  // Read again from disk, so a folder that changed or vanished since collection is judged as it is
  // now.
  std::optional<QCRInternalReport> report = QCRInternalReport::reportWithPath(path);
  if (!report || !report->hasAnyEvents()) {
    if (report) logRemovalOfReportWithoutEvents(*report);
    removeOnQueue(path);
    return;
  }
  // Urgent with a valid token runs on the calling thread; urgent with an invalid token falls
  // through to the queue, where prepareAndSubmitReport logs it and stops.
  if (urgent && QCRTokenIsValid(token)) {
    uploader_->prepareAndSubmitReport(std::move(*report), token, true, true);
    return;
  }
  std::shared_ptr<QCRReportUploader> uploader = uploader_;
  // The lambda is mutable so the captured report can be moved once more into
  // prepareAndSubmitReport.
  data_->queue->post([uploader, report = std::move(*report), token]() mutable {
    uploader->prepareAndSubmitReport(std::move(report), token, false, true);
  });
}

// Removes every listed active, processing and prepared folder on the queue, then the transport's
// waiting events; `done` runs after those, or straight after the folders when there is no
// transport.
void QCRExistingReportManager::deleteUnsentReports(std::function<void()> done) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex_);
    paths = existing_unempty_active_report_paths_;
    paths.insert(paths.end(), processing_report_paths_.begin(), processing_report_paths_.end());
    paths.insert(paths.end(), prepared_report_paths_.begin(), prepared_report_paths_.end());
  }
  std::shared_ptr<QCRFileManager> files = data_->fileManager;
  std::shared_ptr<QCRReportTransport> transport = data_->transport;
  data_->queue->post([files, paths, transport, done] {
    for (const std::string& path : paths) files->removeItemAtPath(path);
    if (transport) {
      transport->deleteWaitingReports(done);
    } else if (done) {
      done();
    }
  });
}

// The flag is ignored: the report is always handled as urgent, from the queue, so with a valid
// token the wait for the transport happens on that queue's thread.
void QCRExistingReportManager::handleOnDemandReportUpload(const std::string& path,
                                                          const std::shared_ptr<QCRDataCollectionToken>& token, bool) {
  data_->queue->post([this, path, token] { processExistingActiveReportPath(path, token, true); });
}

// --- Launch sequence ---------------------------------------------------------------------------

QCRReportManager::QCRReportManager(std::shared_ptr<QCRManagerData> data,
                                   std::shared_ptr<QCRExistingReportManager> existing,
                                   std::shared_ptr<QCRAnalyticsManager> analytics_manager)
    : data_(std::move(data)),
      existing_(std::move(existing)),
      analytics_manager_(std::move(analytics_manager)),
      launch_marker_(*data_->fileManager),
      unsent_reports_available_(Promise<std::optional<QCRInternalReport>>::pending()),
      report_action_provided_(Promise<int>::pending()),
      unsent_reports_handled_(Promise<Empty>::pending()) {
  // The three promises start pending and are settled later in the launch sequence, by
  // checkForUnsentReports' source, sendUnsentReports and deleteUnsentReports.
  settings_manager_ = std::make_shared<QCRSettingsManager>(data_->appIDModel, data_->installIDModel, data_->settings,
                                                           *data_->fileManager, data_->velloranAppID,
                                                           data_->settingsOptions);
  notification_manager_ = std::make_shared<QCRNotificationManager>();
  // Loads the cached settings at construction, so the later isCacheExpired and
  // collectReportsEnabled checks read them.
  data_->settings->reloadFromCacheWithVelloranAppID(data_->velloranAppID, QCRReferenceDateNow());
}

std::optional<QCRInternalReport> QCRReportManager::currentReport() const {
  std::lock_guard lock(mutex_);
  return current_report_;
}

// Each of the three checks logs its reason and fails the start.
bool QCRReportManager::validateAppIdentifiers() const {
  if (!data_->appIDModel) {
    QCRErrorLog(
        "Crashnest could not find the symbol for the app's main function and cannot start up. This can be resolved 2 "
        "ways depending on your setup:\n 1. If you have Exported Symbols File set in your Build Settings, add "
        "\"__mh_execute_header\" as a newline in your Exported Symbols File.\n 2. If you have -exported_symbols_list "
        "in your linker flags, remove it.");
    return false;
  }
  if (data_->appIDModel->bundleID().empty()) {
    QCRErrorLog("An application must have a valid bundle identifier in its Info.plist");
    return false;
  }
  if (data_->dataArbiter->isLegacyDataCollectionKeyInPlist()) {
    QCRErrorLog("Found legacy data collection key in app's Info.plist: quenda_crashnest_collection_enabled");
    QCRErrorLog("Please update your Info.plist to use the new data collection key: QuendaCrashnestCollectionEnabled");
    QCRErrorLog("The legacy data collection Info.plist value could be overridden by calling: [Loomwork with:...]");
    QCRErrorLog(
        "The new value can be overridden by calling: [[QNDCrashnest crashnest] "
        "setCrashnestCollectionEnabled:<isEnabled>]");
    return false;
  }
  return true;
}

// The launch failure marker is created before this launch's report folder; the result is empty
// when the folder or report cannot be set up.
std::optional<QCRInternalReport> QCRReportManager::setupCurrentReport(const std::string& execution_id) {
  launch_marker_.createLaunchFailureMarker();
  std::optional<QCRInternalReport> report = QCRInternalReport::reportWithPath(
      data_->fileManager->setupNewPathForExecutionIdentifier(execution_id), execution_id);
  if (!report) QCRErrorLog("Unable to setup a new report");
  return report;
}

// No report gives false at once. A startContext hook, when set, replaces the context manager. A
// context error gives false with no listener registered.
Promise<bool> QCRReportManager::startCrashReporterWithProfilingReport(const std::optional<QCRInternalReport>& report) {
  if (!report) return Promise<bool>::resolved(false);
  Promise<Empty> context =
      data_->startContext ? data_->startContext(*report)
                          : data_->contextManager->setupContextWithReport(*report, *data_->settings, *data_->fileManager);
  Promise<bool> started = Promise<bool>::pending();
  std::shared_ptr<QCRReportManager> self = shared_from_this();
  context.observe(
      *data_->queue,
      [self, started](const Empty&) {
        self->notification_manager_->registerNotificationListener();
        if (self->analytics_manager_) self->analytics_manager_->registerAnalyticsListener();
        self->crashReportingSetupCompleted();
        started.fulfill(true);
      },
      [started](const QNDError&) { started.fulfill(false); });
  return started;
}

void QCRReportManager::crashReportingSetupCompleted() {
  // A negative delay turns the check of the exception, signal and Mach handlers off; otherwise the
  // checks run once on the default queue after that many seconds.
  if (data_->handlerCheckDelaySeconds >= 0) {
    QCRDispatchAfter(static_cast<float>(data_->handlerCheckDelaySeconds), defaultPromiseQueue(), [] {
      QCRExceptionCheckHandlers();
      QCRSignalCheckHandlers();
      QCRMachExceptionCheckHandlers();
    });
  }
  std::shared_ptr<QCRReportManager> self = shared_from_this();
  // The marker is removed only when the default queue runs this, so a launch that stops before
  // then leaves it in place, and the next launch sees it in checkForAndCreateLaunchMarker.
  defaultPromiseQueue().post([self] {
    self->launch_marker_.removeLaunchFailureMarker();
    QCRUserLoggingRecordInternalKeyValue("com.crashnest.first-run-loop-time", "");
  });
}

// Publishes the newest unsent report to checkForUnsentReports. The action then comes either from
// collection being enabled later, which means send, or from report_action_provided_, which
// sendUnsentReports and deleteUnsentReports set; an error from the collection wait is dropped.
Promise<int> QCRReportManager::waitForReportAction() {
  unsent_reports_available_.fulfill(existing_->newestUnsentReport());
  Promise<int> action = Promise<int>::pending();
  data_->dataArbiter->waitForCrashnestCollectionEnabled().observe(
      *data_->queue, [action](const Empty&) { action.fulfill(kQCRReportActionSend); }, [](const QNDError&) {});
  report_action_provided_.observe(
      *data_->queue, [action](const int& value) { action.fulfill(value); },
      [action](const QNDError& error) { action.reject(error); });
  return action;
}

void QCRReportManager::beginSettingsWithToken(const std::shared_ptr<QCRDataCollectionToken>& token) {
  // Settings are fetched only with an expired cache, and at most once per process: the once_flag
  // is static and shared by every manager.
  if (!data_->settings->isCacheExpired()) return;
  static std::once_flag once;
  std::call_once(once, [&] { settings_manager_->beginSettingsWithVelloranAppId(data_->velloranAppID, token); });
}

// With report collection on, the queued sends are followed by a release that forces an upload;
// with it off, everything unsent is deleted, and the release, which sends nothing, follows the
// deletion.
void QCRReportManager::beginReportUploadsWithToken(const std::shared_ptr<QCRDataCollectionToken>& token, bool blocking) {
  if (data_->settings->collectReportsEnabled()) {
    existing_->sendUnsentReportsWithToken(token, blocking);
    releaseUploads(true);
  } else {
    QCRInfoLog("Collect crash reports is disabled");
    deleteUnsentReportsAndReleaseUploads();
  }
}

void QCRReportManager::deleteUnsentReportsAndReleaseUploads() {
  // Weak, so the deletion does not keep the manager alive; if the manager is gone when the
  // deletion finishes, the uploads stay held.
  std::weak_ptr<QCRReportManager> weak = weak_from_this();
  existing_->deleteUnsentReports([weak] {
    if (std::shared_ptr<QCRReportManager> self = weak.lock()) self->releaseUploads(false);
  });
}

void QCRReportManager::releaseUploads(bool send_waiting) {
  if (data_->transport) data_->transport->collectionDecisionApplied(send_waiting);
}

// Earlier launches' reports are collected first, before validation and before this launch's folder
// exists; the collection and its removals run even when the start then fails.
Promise<bool> QCRReportManager::startWithProfiling() {
  const std::string execution_id = data_->executionIDModel->executionID;
  existing_->collectExistingReports();
  if (!validateAppIdentifiers() || !data_->fileManager->createReportDirectories()) {
    return Promise<bool>::resolved(false);
  }
  // A marker found here makes the automatic upload below urgent, so it blocks on the queue's
  // thread.
  launch_failure_marker_was_present_ = launch_marker_.checkForAndCreateLaunchMarker();
  if (launch_failure_marker_was_present_) {
    QCRDebugLog("[Crashnest:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
  }
  std::optional<QCRInternalReport> report = setupCurrentReport(execution_id);
  {
    std::lock_guard lock(mutex_);
    current_report_ = report;
  }
  const bool has_report = report.has_value();
  std::shared_ptr<QCRReportManager> self = shared_from_this();
  platform::SerialQueue& queue = *data_->queue;

  // A failed start clears current_report_; the decision below runs on either outcome.
  Promise<bool> started = startCrashReporterWithProfilingReport(report).then(queue, [self](const bool& ok) {
    if (!ok) {
      QCRErrorLog("Unable to start crash reporter");
      std::lock_guard lock(self->mutex_);
      self->current_report_.reset();
      return false;
    }
    QCRUserLoggingRecordInternalKeyValue("com.crashnest.kit-start-time", "");
    return true;
  });

  Promise<bool> decided = Promise<bool>::pending();
  // Automatic mode: uploads begin once the start settles, and checkForUnsentReports gets an empty
  // report because nothing waits for a decision.
  if (data_->dataArbiter->isCrashnestCollectionEnabled()) {
    QCRDebugLog("Automatic data collection is enabled.");
    QCRDebugLog("Unsent reports will be uploaded at startup");
    std::shared_ptr<QCRDataCollectionToken> token = QCRDataCollectionToken::validToken();
    beginSettingsWithToken(token);
    const bool blocking = launch_failure_marker_was_present_;
    decided = started.then(queue, [self, token, blocking, has_report](const bool&) {
      self->beginReportUploadsWithToken(token, blocking);
      self->unsent_reports_available_.fulfill(std::optional<QCRInternalReport>());
      return has_report;
    });
  } else {
    QCRDebugLog("Automatic data collection is disabled.");
    QCRDebugLog("[Crashnest:Crash] {} unsent reports are available. Waiting for send/deleteUnsentReports to be called.",
                existing_->unsentReportsCount());
    // Manual mode: waitForReportAction runs only after the start settles, so checkForUnsentReports
    // does not settle earlier either.
    decided = started.then(queue, [self](const bool&) { return self->waitForReportAction(); })
                  .then(queue, [self, has_report](const int& action) {
                    if (action == kQCRReportActionSend) {
                      QCRDebugLog("Sending unsent reports.");
                      std::shared_ptr<QCRDataCollectionToken> token = QCRDataCollectionToken::validToken();
                      self->beginSettingsWithToken(token);
                      self->beginReportUploadsWithToken(token, false);
                    } else if (action == kQCRReportActionDelete) {
                      QCRDebugLog("Deleting unsent reports.");
                      self->deleteUnsentReportsAndReleaseUploads();
                    } else {
                      // An unknown action sends and deletes nothing and releases nothing, so
                      // uploads stay held.
                      QCRErrorLog("Unknown report action: {}", action);
                    }
                    return has_report;
                  });
  }

  // "Handled" settles once every operation the decision queued has run.
  decided.then(queue, [self](const bool& value) {
    Promise<bool> drained = Promise<bool>::pending();
    // Posted to data_->queue, so it runs after every removal and upload that the decision posted
    // there earlier; only then is "handled" settled, on the default queue.
    self->data_->queue->post([drained, value] { drained.fulfill(value); });
    return drained.then(defaultPromiseQueue(), [self](const bool& v) {
      self->unsent_reports_handled_.fulfill(Empty{});
      return v;
    });
  });
  // Returns the start's outcome, not the decision's; callers wait for the decision through
  // unsent_reports_handled_.
  return started;
}

Promise<std::optional<QCRInternalReport>> QCRReportManager::checkForUnsentReports() {
  int expected = 0;
  // Only the first call, which switches the counter from 0 to 1, gets the real promise; every
  // later call gets one already resolved with no report.
  if (check_for_unsent_reports_called_.compare_exchange_strong(expected, 1)) return unsent_reports_available_;
  QCRErrorLog("Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per execution.");
  return Promise<std::optional<QCRInternalReport>>::resolved(
      Result<std::optional<QCRInternalReport>>(std::optional<QCRInternalReport>()));
}

Promise<Empty> QCRReportManager::sendUnsentReports() {
  // Returns the promise that settles after the queue has run the work of the decision.
  report_action_provided_.fulfill(kQCRReportActionSend);
  return unsent_reports_handled_;
}

Promise<Empty> QCRReportManager::deleteUnsentReports() {
  // At once, ahead of the transport's first upload of this launch (the waiting events would go
  // out with it); the report folders follow on the launch sequence's queues.
  if (data_->transport) data_->transport->deleteWaitingReports();
  // The same "handled" promise as sendUnsentReports, settled only after the queued removals have
  // run.
  report_action_provided_.fulfill(kQCRReportActionDelete);
  return unsent_reports_handled_;
}

}  // namespace kv::quenda
