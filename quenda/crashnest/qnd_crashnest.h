#pragma once
// The crash reporter's public object and composition root. The application reaches crash
// reporting only through it:
//
//   QNDCrashnest::registerLibrary();          // before the default app is configured
//   QNDApp::configure();                      // creates the crash reporter (eager component)
//   QNDCrashnest::crashnest()->setCrashnestCollectionEnabled(true);
//
// Creating it runs the first half of the launch sequence on the calling thread (earlier reports
// gathered, this launch's report directory and crash-time context started); everything after
// runs on the crash reporter's queues. Exactly one may exist in a process: a second is refused
// (nothing, with an error log) and the first stays in service.
//
// The log, key, error and exception calls wait until this launch's crash-time context is ready
// and then run on the promise queue; the collection switch, send, delete and check calls act at
// once.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenda/QuendaSessions/installations_protocol.h"
#include "quenda/QuendaSessions/sessions_subscriber.h"
#include "quenda/core/promise.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/qnd_library.h"
#include "quenda/crashnest/qcr_bridges.h"
#include "quenda/crashnest/qcr_data_collection_arbiter.h"
#include "quenda/crashnest/qcr_internal_report.h"
#include "quenda/crashnest/qcr_report_manager.h"
#include "quenda/crashnest/qcr_user_logging.h"
#include "quenda/crashnest/qcr_user_logging_state.h"
#include "quenda/crashnest/qnd_exception_model.h"

namespace kv::quenda {

class QNDApp;
class QNDSessionsProvider;

// The protocol under which the default app's container keeps the crash reporter.
class QNDCrashnestInstanceProvider {
 public:
  static constexpr const char* kQNDProtocolName = "QNDCrashnestInstanceProvider";
  virtual ~QNDCrashnestInstanceProvider() = default;
};

// An unsent report of an earlier launch, which the application may annotate before it is sent:
// its log, keys and user ID go into that report's own record files. Annotating needs this
// launch's crash-time context (for the size limits); before it is ready each call logs and does
// nothing.
class QNDCrashnestReport {
 public:
  explicit QNDCrashnestReport(QCRInternalReport report);
  ~QNDCrashnestReport();
  QNDCrashnestReport(const QNDCrashnestReport&) = delete;
  QNDCrashnestReport& operator=(const QNDCrashnestReport&) = delete;

  const std::string& reportID() const { return report_id_; }
  std::optional<Date> dateCreated() const { return date_created_; }
  bool hasCrash() const { return has_crash_; }

  void log(const std::string& message);
  void setUserID(const std::optional<std::string>& user_id);
  void setCustomValue(const nlohmann::json& value, const std::string& key);
  void setCustomKeysAndValues(const QCRKeyValues& keys_and_values);

 private:
  bool checkContextInitialized(const char* method) const;

  QCRInternalReport report_;
  std::string report_id_;
  std::optional<Date> date_created_;
  bool has_crash_ = false;
  std::vector<std::string> paths_;
  QCRUserLoggingABStorage log_storage_;
  std::atomic<const char*> active_log_path_{nullptr};
  QCRUserLoggingKVStorage user_kv_storage_;
  QCRUserLoggingKVStorage internal_kv_storage_;
  std::atomic<std::uint32_t> user_kv_count_{0};
  std::atomic<std::uint32_t> internal_kv_count_{0};
};

class QNDCrashnest : public QNDCrashnestInstanceProvider,
                     public QNDSessionsSubscriber,
                     public std::enable_shared_from_this<QNDCrashnest> {
 public:
  struct Dependencies {
    std::string velloranAppID;
    // The main bundle's Info dictionary.
    nlohmann::json appInfo = nlohmann::json::object();
    // The app-wide data-collection switch (empty: on).
    QCRDataCollectionArbiter::AppSwitch appSwitch;
    std::shared_ptr<InstallationsProtocol> installations;
    std::shared_ptr<QNDAnalyticsInterop> analytics;
    std::shared_ptr<QNDSessionsProvider> sessions;
    // Empty: the event transport (mapping "1206", target 1002).
    std::shared_ptr<QCRReportTransport> transport;
    QCRSettingsManager::Options settingsOptions;
  };

  // Adds the crash reporter to every future default app and names it in the user agent; tells
  // the sessions library to expect it. Call before configuring the default app.
  static void registerLibrary();
  static QNDLibraryClass libraryClass();
  // The default app's crash reporter; nothing when the default app is not configured.
  static std::shared_ptr<QNDCrashnest> crashnest();

  // The crash reporter over these collaborators; nothing when one exists already.
  static std::shared_ptr<QNDCrashnest> make(Dependencies dependencies);
  // Over the default app's collaborators (what the component creates).
  static std::shared_ptr<QNDCrashnest> makeForApp(QNDApp& app, std::shared_ptr<QNDSessionsProvider> sessions);

  void setCrashnestCollectionEnabled(bool enabled);
  bool isCrashnestCollectionEnabled() const;
  bool didCrashDuringPreviousExecution() const { return did_previously_crash_; }

  void log(const std::string& message);
  void setUserID(const std::optional<std::string>& user_id);
  void setCustomValue(const nlohmann::json& value, const std::string& key);
  void setCustomKeysAndValues(const QCRKeyValues& keys_and_values);
  void setDevelopmentPlatformName(const std::string& name);
  void setDevelopmentPlatformVersion(const std::string& version);
  // Write-only: log and answer nothing.
  std::optional<std::string> developmentPlatformName() const;
  std::optional<std::string> developmentPlatformVersion() const;
  void recordError(const std::optional<QNDError>& error, const nlohmann::json& user_info = nlohmann::json());
  void recordExceptionModel(const QNDExceptionModel& model);
  void recordOnDemandExceptionModel(const QNDExceptionModel& model);

  // On the promise queue: whether an unsent report exists / the newest one.
  void checkForUnsentReportsWithCompletion(std::function<void(bool)> completion);
  void checkAndUpdateUnsentReportsWithCompletion(std::function<void(std::shared_ptr<QNDCrashnestReport>)> completion);
  // Act only while the launch sequence waits for a decision (collection was off at start).
  void sendUnsentReports();
  void deleteUnsentReports();

  // Settles once this launch's crash-time context is ready (true) or failed (false).
  std::optional<Promise<bool>> contextInitPromise() const { return context_init_promise_; }
  // Settles once the reports of earlier launches have been sent or deleted as decided.
  Promise<Empty> unsentReportsHandled() const { return report_manager_->unsentReportsHandled(); }

  // Sessions subscriber.
  void onSessionChanged(const QNDSessionDetails& details) override;
  bool isDataCollectionEnabled() const override { return isCrashnestCollectionEnabled(); }
  SessionsSubscriberName sessionsSubscriberName() const override { return SessionsSubscriberName::Crashnest; }

  // The single-instance flag, released (tests that make several in one process, one after the
  // other).
  static void releaseInstanceForTesting();

 private:
  explicit QNDCrashnest(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}
  void start();
  void waitForContextInit(const std::string& message, std::function<void()> callback);

  Dependencies dependencies_;
  bool did_previously_crash_ = false;
  std::shared_ptr<QCRDataCollectionArbiter> data_arbiter_;
  std::shared_ptr<QCRFileManager> file_manager_;
  std::shared_ptr<QCRManagerData> manager_data_;
  std::shared_ptr<QCRReportUploader> report_uploader_;
  std::shared_ptr<QCRExistingReportManager> existing_report_manager_;
  std::shared_ptr<QCRAnalyticsManager> analytics_manager_;
  std::shared_ptr<QCRReportManager> report_manager_;
  std::optional<Promise<bool>> context_init_promise_;
};

}  // namespace kv::quenda
