#pragma once
// The crash reporter's launch sequence and the fate of every report.
//
// At each launch QCRReportManager gathers the report directories earlier launches left
// (QCRExistingReportManager: pruned to the newest 4 with events, whatever the collection
// setting), creates this launch's report directory and starts its crash-time context; then,
// with collection on, it sends the earlier reports at once (urgently when the previous launch
// died before its first main-queue turn); with collection off it waits until the application
// says send or delete, or turns collection on.
//
// A sent report moves active/<id> → processing/<id> (symbolication) → prepared/<id> (packaged)
// and is removed once the transport confirms that it stored the event (QCRReportUploader). A
// failure leaves the report where it is, for the next launch. An urgent send waits for the
// transport's answer, but only for a bounded time: a transport that never answers leaves the
// report in prepared instead of blocking the start-up queue for good.
//
// Continuations of the launch sequence, file removals, processing and uploads run in order on
// one serial queue ("com.velloran.quenda.crashnest.startup"); the final "handled" promise
// settles on the promise queue.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenda/QuendaSessions/installations_protocol.h"
#include "quenda/VelloranDataTransport/vdtcor_event_data_object.h"
#include "quenda/VelloranDataTransport/vdtcor_transformer.h"
#include "quenda/core/promise.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_bridges.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_on_demand_model.h"
#include "quenda/crashnest/qcr_settings.h"

namespace kv::quenda {

class QCRInstallIdentifierModel;

// Where packaged reports go: one event per report (the crash reporter's transport has mapping
// "1206" and target 1002). The completion is called once, from any thread.
class QCRReportTransport {
 public:
  virtual ~QCRReportTransport() = default;
  virtual void sendReport(std::shared_ptr<const VDTCOREventDataObject> report, long qos_tier,
                          VDTCORTransportCompletion completion) = 0;
  // Deletes the reports handed over but not delivered yet (waiting in the transport's store for
  // another attempt), and the app-quality session events waiting there: they are unsent too.
  // `done` (when given) runs once they are gone.
  virtual void deleteWaitingReports(std::function<void()> done = nullptr) {
    if (done) done();
  }
  // The collection decision of this launch has been carried out (what it deletes is gone): the
  // transport's uploads, held since the crash reporter was registered, may go out. With
  // `send_waiting`, what waits in the transport from earlier launches is uploaded at once, as a
  // report handed over now is.
  virtual void collectionDecisionApplied(bool send_waiting) { (void)send_waiting; }
};

// Over the event transport; nothing when the transport could not be made.
std::shared_ptr<QCRReportTransport> QCRMakeVelloranReportTransport();
// Holds the event transport's uploads until a crash reporter's collection decision has been
// applied (QCRReportTransport::collectionDecisionApplied): nothing stored by an earlier run, a
// report or a session event, can leave before the decision could delete it.
void QCRHoldTransportUploads();

inline constexpr const char* kQCRTransportMappingID = "1206";
inline constexpr long kQCRTransportTarget = 1002;
inline constexpr long kQCRReportQosTier = 4;
// How long an urgent send waits for the transport's answer.
inline constexpr double kQCRUrgentUploadWaitSeconds = 10;

// Report actions.
inline constexpr int kQCRReportActionSend = 0;
inline constexpr int kQCRReportActionDelete = 1;

// The collaborators shared by the managers, built once by the crash reporter.
struct QCRManagerData {
  std::string velloranAppID;
  std::shared_ptr<QCRReportTransport> transport;
  std::shared_ptr<QNDAnalyticsInterop> analytics;
  std::shared_ptr<QCRFileManager> fileManager;
  std::shared_ptr<QCRDataCollectionArbiter> dataArbiter;
  std::shared_ptr<QCRApplicationIdentifierModel> appIDModel;
  std::shared_ptr<QCRInstallIdentifierModel> installIDModel;
  std::shared_ptr<QCRExecutionIdentifierModel> executionIDModel;
  std::shared_ptr<QCROnDemandModel> onDemandModel;
  std::shared_ptr<QCRSettings> settings;
  std::shared_ptr<QCRContextManager> contextManager;
  // The operation queue and the dispatch queue: one serial queue.
  std::shared_ptr<platform::SerialQueue> queue;
  QCRSettingsManager::Options settingsOptions;
  double urgentUploadWaitSeconds = kQCRUrgentUploadWaitSeconds;
  // Starts the crash-time context of this launch's report (empty: the context manager's).
  std::function<Promise<Empty>(const QCRInternalReport&)> startContext;
  // Seconds after which the installed handlers are checked again (negative: never).
  double handlerCheckDelaySeconds = 2;
};

class QCRReportUploader {
 public:
  explicit QCRReportUploader(std::shared_ptr<QCRManagerData> data) : data_(std::move(data)) {}

  void prepareAndSubmitReport(QCRInternalReport report, const std::shared_ptr<QCRDataCollectionToken>& token,
                              bool urgent, bool with_processing);
  void uploadPackagedReportAtPath(const std::string& path, const std::shared_ptr<QCRDataCollectionToken>& token,
                                  bool urgent);
  void cleanUpSubmittedReportAtPath(const std::string& path);

 private:
  std::shared_ptr<QCRManagerData> data_;
  std::mutex mutex_;
  std::string qiid_;
  std::string auth_token_;
};

class QCRExistingReportManager : public QCROnDemandReportHandler {
 public:
  QCRExistingReportManager(std::shared_ptr<QCRManagerData> data, std::shared_ptr<QCRReportUploader> uploader)
      : data_(std::move(data)), uploader_(std::move(uploader)) {}

  // Before anything of this launch is written: the kept active reports (newest first, at most
  // 4; those without an identity or events, the older ones and entries that are not folders
  // removed), and the leftover folders in processing and prepared.
  void collectExistingReports();
  void sendUnsentReportsWithToken(const std::shared_ptr<QCRDataCollectionToken>& token, bool urgent);
  // `done` (when given) runs once the reports, and what waits in the transport, are gone.
  void deleteUnsentReports(std::function<void()> done = nullptr);
  void processExistingActiveReportPath(const std::string& path, const std::shared_ptr<QCRDataCollectionToken>& token,
                                       bool urgent);
  void handleOnDemandReportUpload(const std::string& path, const std::shared_ptr<QCRDataCollectionToken>& token,
                                  bool urgent) override;

  std::size_t unsentReportsCount() const;
  std::optional<QCRInternalReport> newestUnsentReport() const;
  std::vector<std::string> existingUnemptyActiveReportPaths() const;

 private:
  // The paths that are folders themselves; anything else (a file, a link) is removed with a log line.
  std::vector<std::string> reportFolders(const std::vector<std::string>& paths);
  // Folders without an identity and those without events are removed.
  std::vector<std::string> getUnsentActiveReportsAndDeleteEmptyOrOld(const std::vector<std::string>& paths);
  void removeOnQueue(const std::string& path);

  std::shared_ptr<QCRManagerData> data_;
  std::shared_ptr<QCRReportUploader> uploader_;
  mutable std::mutex mutex_;
  std::vector<std::string> existing_unempty_active_report_paths_;
  std::vector<std::string> processing_report_paths_;
  std::vector<std::string> prepared_report_paths_;
  std::optional<QCRInternalReport> newest_internal_report_;
};

class QCRReportManager : public std::enable_shared_from_this<QCRReportManager> {
 public:
  QCRReportManager(std::shared_ptr<QCRManagerData> data, std::shared_ptr<QCRExistingReportManager> existing,
                   std::shared_ptr<QCRAnalyticsManager> analytics_manager);

  // The launch sequence; its value says whether crash reporting started, and it settles once
  // this launch's crash-time context is ready or has failed (it does not wait for the decision
  // about earlier reports: calls waiting for the context must not wait for the user). The first
  // steps (up to starting the context and deciding what to do with earlier reports) run on the
  // calling thread.
  Promise<bool> startWithProfiling();
  // Settles once the decision about earlier reports has been carried out.
  Promise<Empty> unsentReportsHandled() const { return unsent_reports_handled_; }

  // The newest unsent report (nothing when none, or when collection was on at launch); once
  // per launch: a second call logs and answers nothing.
  Promise<std::optional<QCRInternalReport>> checkForUnsentReports();
  // Decide the fate of the earlier reports while the launch sequence waits; the promise settles
  // once the decision has been carried out.
  Promise<Empty> sendUnsentReports();
  Promise<Empty> deleteUnsentReports();

  // This launch's report once set up.
  std::optional<QCRInternalReport> currentReport() const;
  bool launchFailureMarkerWasPresent() const { return launch_failure_marker_was_present_; }

 private:
  bool validateAppIdentifiers() const;
  std::optional<QCRInternalReport> setupCurrentReport(const std::string& execution_id);
  Promise<bool> startCrashReporterWithProfilingReport(const std::optional<QCRInternalReport>& report);
  Promise<int> waitForReportAction();
  void beginSettingsWithToken(const std::shared_ptr<QCRDataCollectionToken>& token);
  void beginReportUploadsWithToken(const std::shared_ptr<QCRDataCollectionToken>& token, bool blocking);
  void deleteUnsentReportsAndReleaseUploads();
  void releaseUploads(bool send_waiting);
  void crashReportingSetupCompleted();

  std::shared_ptr<QCRManagerData> data_;
  std::shared_ptr<QCRExistingReportManager> existing_;
  std::shared_ptr<QCRAnalyticsManager> analytics_manager_;
  std::shared_ptr<QCRSettingsManager> settings_manager_;
  std::shared_ptr<QCRNotificationManager> notification_manager_;
  QCRLaunchMarkerModel launch_marker_;
  Promise<std::optional<QCRInternalReport>> unsent_reports_available_;
  Promise<int> report_action_provided_;
  Promise<Empty> unsent_reports_handled_;
  std::atomic<int> check_for_unsent_reports_called_{0};
  bool launch_failure_marker_was_present_ = false;
  mutable std::mutex mutex_;
  std::optional<QCRInternalReport> current_report_;
};

}  // namespace kv::quenda
