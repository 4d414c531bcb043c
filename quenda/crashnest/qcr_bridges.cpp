/*
 * Connects the crash reporter to the rest of the process. The context manager keeps the report,
 * settings and file manager so the crash-time context can be built, and built again when the
 * app-quality session identifier changes. The notification manager writes the background key on
 * each app-state notification. The analytics manager checks and serialises events into "$A$:" log
 * lines and sends "_ae" for a crash. The rollouts manager opens the record file on the calling
 * thread and appends to it on its queue.
 */
#include "quenda/crashnest/qcr_bridges.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/atomic_file.h"
#include "quenda/QuendaSessions/session_initiator.h"
#include "quenda/core/qnd_notification_center.h"
#include "quenda/crashnest/qcr_file.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_settings.h"
#include "quenda/crashnest/qcr_user_logging.h"

namespace kv::quenda {

namespace {

// What the analytics event would need to be written as JSON: finite numbers, no binary data.
bool isValidJSONObject(const nlohmann::json& value) {
  // Recursive; strings, integers, booleans and null fall to the default case and pass.
  switch (value.type()) {
    // JSON has no form for NaN or infinity, so such a number fails the whole event.
    case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return false;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      // Iterating an object visits its values, not its keys; an empty object or array passes.
      for (const auto& element : value) {
        if (!isValidJSONObject(element)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

// --- Context manager --------------------------------------------------------------------------

QCRContextInitData QCRContextManager::buildInitData() const {
  // Dereferences report_, settings_ and file_manager_, so it is only valid after
  // setupContextWithReport has stored them.
  return QCRContextBuildInitData(*report_, *settings_, *file_manager_, app_quality_session_id_);
}

Promise<Empty> QCRContextManager::setupContextWithReport(const QCRInternalReport& report, const QCRSettings& settings,
                                                         const QCRFileManager& file_manager) {
  // The report is copied, but settings and file manager are kept by address and must outlive the
  // manager.
  report_ = report;
  settings_ = &settings;
  file_manager_ = &file_manager;
  // Set before initialisation, so even when no promise comes back, later session updates still
  // rewrite the metadata.
  has_initialized_context_ = true;
  const QCRContextInitData data = buildInitData();
  // An empty result from QCRContextInitialize becomes a promise rejected with domain
  // "com.crashnest", code 1.
  auto promise = QCRContextInitialize(&data, const_cast<QCRFileManager*>(&file_manager));
  if (!promise) return Promise<Empty>::rejected(QNDError("com.crashnest", 1));
  return *promise;
}

void QCRContextManager::setAppQualitySessionId(const std::string& app_quality_session_id) {
  app_quality_session_id_ = app_quality_session_id;
  // Before set-up the identifier is only stored; the first buildInitData picks it up.
  if (!has_initialized_context_) return;
  if (!QCRContextRecordMetadata(report_->path().c_str(), buildInitData())) {
    QCRErrorLog("Failed to write context file while updating App Quality Session ID");
  }
}

// --- App state --------------------------------------------------------------------------------

QCRNotificationManager::~QCRNotificationManager() {
  QNDNotificationCenter& center = QNDNotificationCenter::defaultCenter();
  // A token of 0 means the observer was never added, so nothing is removed.
  if (active_token_ != 0) center.removeObserver(active_token_);
  if (inactive_token_ != 0) center.removeObserver(inactive_token_);
}

void QCRNotificationManager::registerNotificationListener() {
  QCRExecuteOnLoggingQueue([] { QCRUserLoggingRecordInternalKeyValue(kQCRInBackgroundKey, "0"); });
  QNDNotificationCenter& center = QNDNotificationCenter::defaultCenter();
  // Both handlers capture this; the destructor removes them so they cannot run on a destroyed
  // manager.
  active_token_ = center.addObserver(kQNDApplicationDidBecomeActiveNotification,
                                     [this](const QNDNotification&) { willBecomeActive(); });
  inactive_token_ = center.addObserver(kQNDApplicationDidResignActiveNotification,
                                       [this](const QNDNotification&) { didBecomeInactive(); });
}

void QCRNotificationManager::willBecomeActive() { QCRUserLoggingRecordInternalKeyValue(kQCRInBackgroundKey, "0"); }

void QCRNotificationManager::didBecomeInactive() { QCRUserLoggingRecordInternalKeyValue(kQCRInBackgroundKey, "1"); }

// --- Analytics --------------------------------------------------------------------------------

void QCRAnalyticsManager::registerAnalyticsListener() {
  // The flag is set only after a successful registration, so a call without analytics logs the
  // notice again next time.
  if (registered_analytics_event_listener_) return;
  if (!analytics_) {
    QCRDebugLog(
        "[Crashnest:Crash:Reports:Event] Quenda Analytics SDK not detected. Crash-free statistics and breadcrumbs "
        "will not be reported");
    return;
  }
  // shared_from_this throws std::bad_weak_ptr when the manager is not owned by a shared pointer.
  analytics_->registerAnalyticsListener(shared_from_this(), kQCRAnalyticsOrigin);
  QCRDebugLog("[Crashnest:Crash:Reports:Event] Registered Quenda Analytics event listener to receive breadcrumb logs");
  registered_analytics_event_listener_ = true;
}

void QCRAnalyticsManager::messageTriggered(const std::string& name, const nlohmann::json& parameters) {
  const nlohmann::json event = {{"name", name}, {"parameters", parameters}};
  if (!isValidJSONObject(event)) {
    QCRSDKFileLog(kQCRSDKLogLevelWarn, "WARN  [%s:%d] Quenda Analytics event is not valid JSON",
                  "QCRQNDAEventDictionaryToJSON", __LINE__);
    return;
  }
  std::string text;
  // dump throws a type_error for strings that are not valid UTF-8; that event is dropped here.
  try {
    text = event.dump();
  } catch (const nlohmann::json::exception&) {
    QCRSDKFileLog(kQCRSDKLogLevelWarn, "WARN  [%s:%d] Unable to convert Quenda Analytics event to json",
                  "QCRQNDAEventDictionaryToJSON", __LINE__);
    return;
  }
  QCRLog("$A$:{}", text);
}

void QCRAnalyticsManager::logCrashWithTimeStamp(double seconds_since_1970, QNDAnalyticsInterop* analytics) {
  if (analytics == nullptr) return;
  QCRDebugLog("[Crashnest:Crash:Reports:Event] Sending app_exception event to Quenda Analytics for crash-free statistics");
  // For example, 12.3456 seconds gives 12345.6, rounded half away from zero to 12346 milliseconds.
  const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds_since_1970 * 1000));
  analytics->logEventWithOrigin(kQCRAnalyticsOrigin, "_ae", {{"timestamp", milliseconds}, {"fatal", 1}});
}

// --- Rollouts ---------------------------------------------------------------------------------

std::shared_ptr<QCRRolloutsPersistenceManager> QCRRolloutsPersistenceManager::create(
    const QCRFileManager& file_manager, const std::shared_ptr<platform::Executor>& queue) {
  if (!queue) {
    QCRDebugLog("Failed to initialize QCRRolloutsPersistenceManager, logging queue is nil");
    return nullptr;
  }
  return std::make_shared<QCRRolloutsPersistenceManager>(file_manager, queue);
}

void QCRRolloutsPersistenceManager::updateRolloutsStateToPersistence(const std::string& rollouts,
                                                                     const std::string& reportID) {
  // For example, activePath "/a" and report ID "r1" give "/a/r1/rollouts.qcrrecord".
  const std::string path = file_manager_.activePath() + "/" + reportID + "/rollouts.qcrrecord";
  // Opened without O_APPEND or O_TRUNC, so earlier lines are kept and the posted task seeks to the
  // end itself.
  const int fd = platform::openRegularFileNoFollow(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) {
    const int error = errno;
    QCRDebugLog("Could not create rollouts.qcrrecord file. Error was code: {} - message: {}", error,
                std::strerror(error));
    return;
  }
  const std::shared_ptr<platform::Executor> queue = rollouts_logging_queue_.lock();
  // No task will take the descriptor, so it is closed here.
  if (!queue) {
    ::close(fd);
    QCRDebugLog("Rollouts logging queue is dealloccated");
    return;
  }
  // The task takes the descriptor and its own copy of the line, and closes the descriptor after
  // writing; each update opens a separate descriptor.
  queue->post([fd, line = rollouts + "\n"] {
    ::lseek(fd, 0, SEEK_END);
    QCRFileWriteWithRetries(fd, line.data(), line.size());
    ::close(fd);
  });
}

void QCRRolloutsPersistenceManager::debugLog(const std::string& message) { QCRDebugLog("{}", message); }

}  // namespace kv::quenda
