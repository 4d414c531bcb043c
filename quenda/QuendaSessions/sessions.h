#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/QuendaSessions/session_coordinator.h"
#include "quenda/QuendaSessions/session_generator.h"
#include "quenda/QuendaSessions/session_initiator.h"
#include "quenda/QuendaSessions/sessions_state.h"
#include "quenda/QuendaSessions/sessions_subscriber.h"
#include "quenda/QuendaSessions/settings_protocol.h"
#include "platform/executor.h"
#include "quenda/core/qnd_library.h"
#include "quenda/core/qnd_notification_center.h"

namespace kv::quenda {

class QNDApp;

// The protocol under which the default app's container keeps the sessions component.
class QNDSessionsProvider {
 public:
  static constexpr const char* kQNDProtocolName = "QNDSessionsProvider";
  virtual ~QNDSessionsProvider() = default;
  // Crash reporting registers itself once while it starts.
  virtual void registerWithSubscriber(std::shared_ptr<QNDSessionsSubscriber> subscriber) = 0;
};

inline constexpr const char* kSessionIDChangedNotificationName = "SessionIDChangedNotificationName";

// App-quality sessions: a session starts when the component is made and again when the
// application becomes active after staying inactive longer than the session timeout. Every
// subscriber hears of every new session; the session-start event is sent when a subscriber
// collects data, the settings enable it and the process's sampling draw allows it.
class Sessions : public QNDSessionsProvider, public std::enable_shared_from_this<Sessions> {
 public:
  struct Dependencies {
    std::string appID;
    std::shared_ptr<SessionCoordinatorProtocol> coordinator;
    std::shared_ptr<ApplicationInfoProtocol> appInfo;
    std::shared_ptr<SettingsProtocol> settings;
    std::shared_ptr<TimeProvider> time;
    // A uniform draw in [0, 1) for the sampling decision.
    std::function<double()> randomDraw;
    // Where send decisions run, and where subscribers hear of new sessions.
    platform::Executor* callbackQueue = nullptr;
    platform::Executor* mainQueue = nullptr;
    std::set<SessionsSubscriberName> expectedSubscribers;
    std::size_t maxWaiters = SessionsState::kDefaultMaxWaiters;
    // Also told each outcome (after it is logged); for tests.
    std::function<void(const SessionInfo&, const SessionsOutcome&)> onOutcome;
    // Whether to follow the host's activation notifications.
    bool observeActivation = true;
  };

  // The library as the app registry finds it by class name ("QNDSessions", one eager component).
  static QNDLibraryClass libraryClass();
  // Announces the class so that configuring the default app registers it (again: harmless).
  static void registerLibrary();
  // The component for the default app (installations, transport, settings and all).
  static std::shared_ptr<Sessions> makeForApp(QNDApp& app);

  // Creates the component and starts its first session.
  static std::shared_ptr<Sessions> make(Dependencies dependencies);
  ~Sessions() override;

  void registerWithSubscriber(std::shared_ptr<QNDSessionsSubscriber> subscriber) override;

  SessionInitiator& initiator() { return *initiator_; }
  SessionGenerator& generator() { return *generator_; }
  SessionsState& state() { return *state_; }
  SettingsProtocol& settings() { return *dependencies_.settings; }

 private:
  explicit Sessions(Dependencies dependencies);
  void startSession();
  void sendDecision(const SessionInfo& session, const std::shared_ptr<SessionStartEvent>& event,
                    const SessionsState::Subscribers& subscribers);
  void report(const SessionInfo& session, const SessionsOutcome& outcome);

  Dependencies dependencies_;
  std::unique_ptr<SessionGenerator> generator_;
  std::unique_ptr<SessionInitiator> initiator_;
  std::unique_ptr<SessionsState> state_;
  QNDNotificationCenter notificationCenter_;
  std::vector<int> activation_observers_;
};

}  // namespace kv::quenda
