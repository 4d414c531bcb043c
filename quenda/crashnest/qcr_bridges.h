#pragma once

// Four small controllers between the crash reporter's launch sequence and the rest of the
// process:
// - QCRContextManager prepares the crash-time context for this launch's report and rewrites the
//   report's metadata when the app-quality session changes;
// - QCRNotificationManager keeps the internal key "com.crashnest.in-background" current from the
//   host's app-state notifications (QNDApplicationDidBecomeActiveNotification,
//   QNDApplicationDidResignActiveNotification);
// - QCRAnalyticsManager turns analytics events into log breadcrumbs ("$A$:" and the event as
//   JSON) and reports crashes to analytics;
// - QCRRolloutsPersistenceManager appends each rollouts state to the report's
//   "rollouts.qcrrecord", one line per state.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quenda/QuendaSessions/rollouts.h"
#include "platform/executor.h"
#include "quenda/core/promise.h"
#include "quenda/crashnest/qcr_context.h"
#include "quenda/crashnest/qcr_internal_report.h"

namespace kv::quenda {

class QCRFileManager;
class QCRSettings;

class QCRContextManager {
 public:
  // Keeps the three (which must outlive the manager) and starts the context's set-up; the
  // promise of QCRContextInitialize, rejected when set-up could not start.
  Promise<Empty> setupContextWithReport(const QCRInternalReport& report, const QCRSettings& settings,
                                        const QCRFileManager& file_manager);
  // Keeps the identifier; once the context is set up, rewrites the report's metadata with it.
  void setAppQualitySessionId(const std::string& app_quality_session_id);
  bool hasInitializedContext() const { return has_initialized_context_; }

 private:
  QCRContextInitData buildInitData() const;

  bool has_initialized_context_ = false;
  std::string app_quality_session_id_;
  std::optional<QCRInternalReport> report_;
  const QCRSettings* settings_ = nullptr;
  const QCRFileManager* file_manager_ = nullptr;
};

// The internal key of the application's state: "1" in the background, "0" in the foreground.
inline constexpr const char* kQCRInBackgroundKey = "com.crashnest.in-background";

class QCRNotificationManager {
 public:
  ~QCRNotificationManager();
  // Records the foreground state now, then follows the host's notifications.
  void registerNotificationListener();
  void willBecomeActive();
  void didBecomeInactive();

 private:
  int active_token_ = 0;
  int inactive_token_ = 0;
};

// Told of the analytics events of one origin.
class QNDAnalyticsInteropListener {
 public:
  virtual ~QNDAnalyticsInteropListener() = default;
  virtual void messageTriggered(const std::string& name, const nlohmann::json& parameters) = 0;
};

// The application's analytics component (none in this program unless one is given).
class QNDAnalyticsInterop {
 public:
  virtual ~QNDAnalyticsInterop() = default;
  virtual void registerAnalyticsListener(std::shared_ptr<QNDAnalyticsInteropListener> listener,
                                         const std::string& origin) = 0;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const nlohmann::json& parameters) = 0;
};

inline constexpr const char* kQCRAnalyticsOrigin = "clx";

class QCRAnalyticsManager : public QNDAnalyticsInteropListener,
                            public std::enable_shared_from_this<QCRAnalyticsManager> {
 public:
  explicit QCRAnalyticsManager(std::shared_ptr<QNDAnalyticsInterop> analytics) : analytics_(std::move(analytics)) {}

  // Once: listens to the "clx" events when there is an analytics component. The manager must be
  // owned by a shared pointer (it registers itself).
  void registerAnalyticsListener();
  // Writes {"name": name, "parameters": parameters} to the user log as "$A$:" and its JSON; an
  // event that is not valid JSON (a number that is not finite, binary data, text that is not
  // UTF-8) is dropped with a warning in the SDK log.
  void messageTriggered(const std::string& name, const nlohmann::json& parameters) override;
  // Logs "_ae" with {"timestamp": milliseconds, "fatal": 1}; nothing without analytics.
  static void logCrashWithTimeStamp(double seconds_since_1970, QNDAnalyticsInterop* analytics);

 private:
  std::shared_ptr<QNDAnalyticsInterop> analytics_;
  bool registered_analytics_event_listener_ = false;
};

class QCRRolloutsPersistenceManager : public QCRPersistenceLog {
 public:
  // Nothing (and a debug line) without a queue. The queue is held weakly: once it is gone,
  // updates are dropped.
  static std::shared_ptr<QCRRolloutsPersistenceManager> create(const QCRFileManager& file_manager,
                                                               const std::shared_ptr<platform::Executor>& queue);
  QCRRolloutsPersistenceManager(const QCRFileManager& file_manager, const std::shared_ptr<platform::Executor>& queue)
      : file_manager_(file_manager), rollouts_logging_queue_(queue) {}

  // Appends `rollouts` and a line feed to activePath/<report ID>/"rollouts.qcrrecord" on the queue.
  void updateRolloutsStateToPersistence(const std::string& rollouts, const std::string& reportID) override;
  void debugLog(const std::string& message) override;

 private:
  const QCRFileManager& file_manager_;
  std::weak_ptr<platform::Executor> rollouts_logging_queue_;
};

}  // namespace kv::quenda
