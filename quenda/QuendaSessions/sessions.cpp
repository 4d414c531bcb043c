/*
 * Builds the sessions component and runs each session through it. make() fixes the process's
 * sampling decision, connects the initiator to startSession and follows the host's activation
 * notifications. startSession creates a session, announces it on the component's own notification
 * center and parks a send decision in SessionsState until every expected subscriber has
 * registered. The decision then runs on the callback queue, fills the start event and sends it
 * through the coordinator only when data collection, sampling and settings all allow it; each stop
 * or send result goes through report. Callbacks hold weak pointers, so a destroyed component
 * ignores later events.
 */
#include "quenda/QuendaSessions/sessions.h"

#include <fmt/format.h>

#include "platform/random.h"
#include "quenda/QuendaSessions/event_vdt_logger.h"
#include "quenda/QuendaSessions/local_override_settings.h"
#include "quenda/QuendaSessions/remote_settings.h"
#include "quenda/QuendaSessions/sessions_dependencies.h"
#include "quenda/QuendaSessions/sessions_settings.h"
#include "quenda/QuendaSessions/settings_cache.h"
#include "quenda/QuendaSessions/settings_downloader.h"
#include "quenda/core/promise.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_installations.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_version.h"
#include "platform/worker_queue.h"

namespace kv::quenda {
namespace {

// Routes every message of this file under the sessions service and code, at the given level.
void log(int level, const std::string& message) {
  QNDLoggerWrapper::logWithLevel(level, kQuendaSessionsService, kQuendaSessionsCode, message);
}

// Uniform in [0, 1): 53 random bits over 2^53.
double secureUniformDraw() {
  // Eight bytes are assembled big-endian into 64 bits; the shift by 11 keeps the top 53, which a
  // double holds exactly, so the largest result is (2^53 - 1) / 2^53, just below 1.
  std::optional<Bytes> bytes = platform::secureRandomBytes(8);
  std::uint64_t bits = 0;
  if (bytes) {
    for (std::uint8_t b : *bytes) bits = (bits << 8) | b;
  }
  return static_cast<double>(bits >> 11) / 9007199254740992.0;
}

// Formats a name set for the log, e.g. "[Crashnest, Performance]"; an empty set gives "[]".
std::string describe(const std::set<SessionsSubscriberName>& names) {
  std::string out = "[";
  for (SessionsSubscriberName name : names) {
    // The size passes one only after the first name is appended, so no comma leads the list.
    if (out.size() > 1) out += ", ";
    out += SessionsSubscriberNameDescription(name);
  }
  return out + "]";
}

}  // namespace

QNDLibraryClass Sessions::libraryClass() {
  QNDLibraryClass library;
  library.class_name = "QNDSessions";
  // The factory returns nullptr for any app but the default one, whose component is marked
  // cacheable before it is built.
  library.components_to_register = [] {
    return std::vector<QNDComponent>{QNDComponent::componentWithProtocol<QNDSessionsProvider>(
        QNDInstantiationTiming::alwaysEager,
        [](QNDComponentContainer& container, bool& is_cacheable) -> std::shared_ptr<QNDSessionsProvider> {
          std::shared_ptr<QNDApp> app = container.app();
          if (!app || !app->isDefaultApp()) return nullptr;
          is_cacheable = true;
          return makeForApp(*app);
        })};
  };
  return library;
}

void Sessions::registerLibrary() { QNDClassRegistry::announce(libraryClass()); }

std::shared_ptr<Sessions> Sessions::makeForApp(QNDApp& app) {
  // A missing app ID becomes an empty string and is passed on as is.
  const std::string app_id = app.options().velloranAppID().value_or(std::string());
  auto installations = std::make_shared<QNDInstallationsAdapter>(QNDInstallations::installationsWithApp(app));

  // 1. The transport and the loggers over it.
  std::optional<VDTCORTransport> transport = VDTCORTransport::make("1974", {}, kVDTCORTargetFLL);
  // Without a transport no event could be sent, so the process stops here with a message on stderr
  // instead of returning a component.
  if (!transport) {
    std::fputs("QuendaSessions: the session event transport could not be created\n", stderr);
    std::abort();
  }
  auto transporter = std::make_shared<VelloranDataTransporter>(std::move(*transport));
  auto logger = std::make_shared<EventVDTLogger>(transporter, std::make_shared<DevEventConsoleLogger>());
  // 2. Application facts.
  auto app_info = ApplicationInfo::current(app_id);
  // 3. Settings.
  auto cache = std::make_shared<SettingsCache>(VULUserDefaults::standardUserDefaults());
  auto downloader = std::make_shared<SettingsDownloader>(app_info, installations, SettingsDownloader::Configuration::standard());
  auto remote = std::make_shared<RemoteSettings>(app_info, downloader, cache);
  // Settings are layered as local overrides over remote settings, which are built over the
  // downloader and the user-defaults cache; SDK defaults come from the constructor's default
  // argument.
  auto settings = std::make_shared<SessionsSettings>(std::make_shared<LocalOverrideSettings>(app_info), remote);

  Dependencies dependencies;
  dependencies.appID = app_id;
  dependencies.coordinator = std::make_shared<SessionCoordinator>(installations, logger);
  dependencies.appInfo = app_info;
  dependencies.settings = settings;
  dependencies.time = std::make_shared<SystemTime>();
  // A snapshot of the declared dependencies at this moment; a name declared later is not waited
  // for.
  dependencies.expectedSubscribers = SessionsDependencies::dependencies();
  return make(std::move(dependencies));
}

Sessions::Sessions(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  // Each unset injection gets its production value here, so later code never tests these for null.
  if (!dependencies_.time) dependencies_.time = std::make_shared<SystemTime>();
  if (!dependencies_.randomDraw) dependencies_.randomDraw = secureUniformDraw;
  if (!dependencies_.callbackQueue) dependencies_.callbackQueue = &platform::globalUtilityQueue();
  if (!dependencies_.mainQueue) dependencies_.mainQueue = &defaultPromiseQueue();
}

std::shared_ptr<Sessions> Sessions::make(Dependencies dependencies) {
  std::shared_ptr<Sessions> sessions(new Sessions(std::move(dependencies)));
  Dependencies& d = sessions->dependencies_;
  // 4. The sampling draw, once for the process: events are sent when the draw is below the rate.
  const double draw = d.randomDraw();
  // The range check rejects a draw outside [0, 1) from an injected randomDraw. Example: rate 0.25
  // collects with a draw of 0.1 and not with 0.3, and rate 0 never collects. The rate is read only
  // here, so later settings refreshes do not change this flag.
  const bool collect = draw >= 0 && draw < 1 && draw < d.settings->samplingRate();
  sessions->generator_ = std::make_unique<SessionGenerator>(collect);
  // 5. The initiator over the settings and the wall clock.
  auto time = d.time;
  // The clock lambda copies the shared TimeProvider rather than this, so it does not depend on the
  // component's lifetime.
  sessions->initiator_ = std::make_unique<SessionInitiator>([time] { return time->now(); }, d.settings);
  // 6. The subscriber registry.
  sessions->state_ = std::make_unique<SessionsState>(d.expectedSubscribers, d.maxWaiters);
  // 7.
  log(kVULLoggerLevelDebug,
      "Version " + QNDQuendaVersion() + ". Expecting subscriptions from: " + describe(d.expectedSubscribers));
  // 8. The first session now, then new ones from the activation notifications.
  std::weak_ptr<Sessions> weak = sessions;
  // The weak pointer keeps this callback from holding the component alive; once it is gone the
  // callback does nothing.
  sessions->initiator_->start([weak] {
    if (auto alive = weak.lock()) alive->startSession();
  });
  if (d.observeActivation) {
    auto& center = QNDNotificationCenter::defaultCenter();
    // Tokens are kept so the destructor can remove both observers from the default center.
    sessions->activation_observers_.push_back(
        center.addObserver(kQNDApplicationDidResignActiveNotification, [weak](const QNDNotification&) {
          if (auto alive = weak.lock()) alive->initiator_->appBackgrounded();
        }));
    sessions->activation_observers_.push_back(
        center.addObserver(kQNDApplicationDidBecomeActiveNotification, [weak](const QNDNotification&) {
          if (auto alive = weak.lock()) alive->initiator_->appForegrounded();
        }));
  }
  return sessions;
}

Sessions::~Sessions() {
  for (int token : activation_observers_) QNDNotificationCenter::defaultCenter().removeObserver(token);
}

void Sessions::startSession() {
  // A new session is created, then announced on the component's own center, where each registered
  // subscriber has an observer.
  const SessionInfo session = generator_->makeNextSession(SessionGenerator::makeSessionID());
  notificationCenter_.post(QNDNotification{kSessionIDChangedNotificationName, "", nlohmann::json::object()});
  auto event = std::make_shared<SessionStartEvent>(session, *dependencies_.appInfo, *dependencies_.time);
  // With no expected subscribers there is nobody to wait for or ask about data collection, so the
  // session is reported as NoDependenciesError and nothing is sent.
  if (state_->expectedSubscribers().empty()) {
    report(session, QuendaSessionsError{QuendaSessionsError::Kind::NoDependenciesError, std::nullopt});
    return;
  }
  std::weak_ptr<Sessions> weak = weak_from_this();
  platform::Executor* queue = dependencies_.callbackQueue;
  // The waiter may run at once on this thread or later on whichever thread registers the last
  // subscriber; posting to the callback queue makes every send decision run there.
  state_->waitUntilAllRegistered([weak, queue, session, event](SessionsState::Subscribers subscribers) {
    queue->post([weak, session, event, subscribers = std::move(subscribers)] {
      if (auto alive = weak.lock()) alive->sendDecision(session, event, subscribers);
    });
  });
}

void Sessions::sendDecision(const SessionInfo& session, const std::shared_ptr<SessionStartEvent>& event,
                            const SessionsState::Subscribers& subscribers) {
  bool any_enabled = false;
  for (const auto& subscriber : subscribers) any_enabled = any_enabled || subscriber->isDataCollectionEnabled();
  // Unless at least one subscriber collects data, the event is neither filled nor sent.
  if (!any_enabled) {
    report(session, QuendaSessionsError{QuendaSessionsError::Kind::DataCollectionError, std::nullopt});
    return;
  }
  log(kVULLoggerLevelDebug, "Data Collection is enabled for at least one Subscriber");
  // Settings get the chance to refresh, given the current time, before the rate and the enabled
  // flag are read.
  dependencies_.settings->refresh(dependencies_.time->now());
  const double rate = dependencies_.settings->samplingRate();
  const bool enabled = dependencies_.settings->sessionsEnabled();
  for (const auto& subscriber : subscribers) {
    const SessionsSubscriberName name = subscriber->sessionsSubscriberName();
    // Only Crashnest and Performance have a place in the event; any other name is logged and left
    // out.
    if (name != SessionsSubscriberName::Crashnest && name != SessionsSubscriberName::Performance) {
      log(kVULLoggerLevelWarning,
          "Attempted to set Data Collection status for unknown Subscriber: " + SessionsSubscriberNameDescription(name));
      continue;
    }
    event->writeSubscriberState(name, subscriber->isDataCollectionEnabled(), *dependencies_.appInfo);
  }
  // The rate is written before the sampling and settings checks, so the event carries it even on
  // the paths that stop below.
  event->writeSamplingRate(rate);
  // The order of checks picks the reported error: a sampled-out session reports
  // SessionSamplingError even when settings also disable sessions.
  if (!session.shouldDispatchEvents) {
    report(session, QuendaSessionsError{QuendaSessionsError::Kind::SessionSamplingError, std::nullopt});
    return;
  }
  if (!enabled) {
    report(session, QuendaSessionsError{QuendaSessionsError::Kind::DisabledViaSettingsError, std::nullopt});
    return;
  }
  std::weak_ptr<Sessions> weak = weak_from_this();
  // If the component is gone when the coordinator answers, the outcome is still logged but the
  // onOutcome hook is skipped.
  dependencies_.coordinator->sendSessionStart(event, [weak, session](SessionsOutcome outcome) {
    if (auto alive = weak.lock()) {
      alive->report(session, outcome);
    } else {
      reportSessionsOutcome(outcome);
    }
  });
}

void Sessions::report(const SessionInfo& session, const SessionsOutcome& outcome) {
  // Each outcome, a send result or a reason for stopping, is logged first; the hook runs only when
  // one was injected.
  reportSessionsOutcome(outcome);
  if (dependencies_.onOutcome) dependencies_.onOutcome(session, outcome);
}

void Sessions::registerWithSubscriber(std::shared_ptr<QNDSessionsSubscriber> subscriber) {
  // A null subscriber is ignored without logging.
  if (!subscriber) return;
  const SessionsSubscriberName name = subscriber->sessionsSubscriberName();
  log(kVULLoggerLevelDebug, "Registering Sessions SDK subscriber with name: " + SessionsSubscriberNameDescription(name) +
                                ", data collection enabled: " + (subscriber->isDataCollectionEnabled() ? "true" : "false"));
  std::weak_ptr<Sessions> weak = weak_from_this();
  std::weak_ptr<QNDSessionsSubscriber> weak_subscriber = subscriber;
  platform::Executor* main_queue = dependencies_.mainQueue;
  // On each session change the subscriber is told on the main queue; the session is read when that
  // task runs, so a later change can already show in an earlier notification. Weak pointers let
  // either side go away first.
  notificationCenter_.addObserver(kSessionIDChangedNotificationName, [weak, weak_subscriber,
                                                                      main_queue](const QNDNotification&) {
    main_queue->post([weak, weak_subscriber] {
      auto alive = weak.lock();
      auto target = weak_subscriber.lock();
      if (!alive || !target) return;
      std::optional<SessionInfo> current = alive->generator_->currentSession();
      target->onSessionChanged(QNDSessionDetails{current ? std::optional<std::string>(current->sessionId) : std::nullopt});
    });
  });
  // The subscriber hears the current session at once, on the calling thread, with no ID when no
  // session exists yet.
  std::optional<SessionInfo> current = generator_->currentSession();
  subscriber->onSessionChanged(QNDSessionDetails{current ? std::optional<std::string>(current->sessionId) : std::nullopt});
  // Registration comes last, so the subscriber already knows the current session before any
  // waiting send decision resumes with it.
  state_->add(std::move(subscriber), name);
}

}  // namespace kv::quenda
