// Sessions: identifiers and indexes, new sessions after inactivity, subscribers, the send
// decision and its outcomes.

#include <cctype>
#include <mutex>

#include <gtest/gtest.h>

#include "quenda/QuendaSessions/qndses_nanopb.h"
#include "quenda/QuendaSessions/sessions.h"
#include "quenda/QuendaSessions/tests/sessions_test_support.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "platform/worker_queue.h"

namespace kv::quenda {
namespace {

using testing::FakeAppInfo;
using testing::FakeSettings;
using testing::FakeSubscriber;
using testing::FakeTime;

using Kind = QuendaSessionsError::Kind;

// Sends nothing; keeps the events it was given.
class RecordingCoordinator : public SessionCoordinatorProtocol {
 public:
  void sendSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                        std::function<void(SessionsOutcome)> completion) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    completion(std::nullopt);
  }
  std::vector<std::shared_ptr<SessionStartEvent>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SessionStartEvent>> events_;
};

struct Outcome {
  SessionInfo session;
  SessionsOutcome outcome;
};

class SessionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sessions> make(std::set<SessionsSubscriberName> expected, double draw = 0.25) {
    Sessions::Dependencies d;
    d.appID = app_info_->app_id;
    d.coordinator = coordinator_;
    d.appInfo = app_info_;
    d.settings = settings_;
    d.time = time_;
    d.randomDraw = [draw] { return draw; };
    d.callbackQueue = &callbacks_;
    d.mainQueue = &main_;
    d.expectedSubscribers = std::move(expected);
    d.maxWaiters = 3;
    d.observeActivation = false;
    d.onOutcome = [this](const SessionInfo& session, const SessionsOutcome& outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back({session, outcome});
    };
    return Sessions::make(std::move(d));
  }

  // Waits until both queues ran what was queued so far.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(callbacks_.sync([] {}));
      ASSERT_TRUE(main_.sync([] {}));
    }
  }

  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  void inactiveFor(Sessions& sessions, double seconds) {
    sessions.initiator().appBackgrounded();
    time_->set(time_->now().adding(seconds));
    sessions.initiator().appForegrounded();
  }

  std::shared_ptr<FakeAppInfo> app_info_ = std::make_shared<FakeAppInfo>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::shared_ptr<RecordingCoordinator> coordinator_ = std::make_shared<RecordingCoordinator>();
  platform::SerialQueue callbacks_{"test.sessions.callbacks"};
  platform::SerialQueue main_{"test.sessions.main"};
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
};

TEST(SessionGenerator, IndexesCountFromZeroAndTheFirstIDStays) {
  SessionGenerator generator(true);
  EXPECT_FALSE(generator.currentSession());
  const std::string first_id = SessionGenerator::makeSessionID();
  ASSERT_EQ(first_id.size(), 32u);
  for (char c : first_id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << c;
  const SessionInfo first = generator.makeNextSession(first_id);
  EXPECT_EQ(first.sessionIndex, 0);
  EXPECT_EQ(first.firstSessionId, first_id);
  EXPECT_TRUE(first.shouldDispatchEvents);
  const SessionInfo second = generator.makeNextSession("second");
  EXPECT_EQ(second.sessionIndex, 1);
  EXPECT_EQ(second.firstSessionId, first_id);
  EXPECT_EQ(generator.currentSession()->sessionId, "second");
}

TEST_F(SessionsTest, InactivityLongerThanTheTimeoutStartsTheNextSession) {
  struct Row {
    double inactive;
    int sessions;
  };
  // Exactly the timeout keeps the session; a fraction more starts the next one.
  for (const Row& row : {Row{1800, 1}, Row{1800.5, 2}, Row{10, 1}}) {
    auto sessions = make({});
    inactiveFor(*sessions, row.inactive);
    const std::optional<SessionInfo> current = sessions->generator().currentSession();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->sessionIndex, row.sessions - 1) << row.inactive;
    EXPECT_NE(current->firstSessionId, "");
    if (row.sessions == 2) {
      EXPECT_NE(current->sessionId, current->firstSessionId);
    }
  }
}

TEST_F(SessionsTest, TheFirstActivationAfterLaunchNeverStartsASession) {
  auto sessions = make({});
  time_->set(time_->now().adding(1e9));
  sessions->initiator().appForegrounded();
  EXPECT_EQ(sessions->generator().currentSession()->sessionIndex, 0);
}

TEST_F(SessionsTest, WithoutExpectedSubscribersEverySessionReportsNoDependencies) {
  auto sessions = make({});
  inactiveFor(*sessions, 4000);
  settle();
  const auto reported = outcomes();
  ASSERT_EQ(reported.size(), 2u);
  for (const Outcome& outcome : reported) {
    ASSERT_TRUE(outcome.outcome);
    EXPECT_EQ(outcome.outcome->kind, Kind::NoDependenciesError);
    EXPECT_EQ(outcome.outcome->message(),
              "Sessions SDK did not have any dependent SDKs register as dependencies. Events will not be sent.");
  }
  EXPECT_TRUE(coordinator_->events().empty());
}

TEST_F(SessionsTest, ALateSubscriberReleasesTheFirstSessionsEvent) {
  auto sessions = make({SessionsSubscriberName::Crashnest});
  settle();
  EXPECT_TRUE(outcomes().empty());
  auto crashnest = std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true);
  sessions->registerWithSubscriber(crashnest);
  settle();
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_FALSE(outcomes()[0].outcome);
  ASSERT_EQ(coordinator_->events().size(), 1u);
  const auto& proto = coordinator_->events()[0]->proto();
  const SessionInfo first = *sessions->generator().currentSession();
  EXPECT_EQ(proto.session_data.session_index, 0);
  EXPECT_TRUE(QNDSESIsPBStringEqual(proto.session_data.session_id, first.sessionId));
  EXPECT_TRUE(QNDSESIsPBStringEqual(proto.session_data.first_session_id, first.sessionId));
  EXPECT_EQ(proto.session_data.data_collection_status.crashnest,
            quenda_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  EXPECT_EQ(proto.session_data.data_collection_status.performance,
            quenda_appquality_sessions_DataCollectionState_COLLECTION_SDK_NOT_INSTALLED);
  EXPECT_EQ(proto.session_data.data_collection_status.session_sampling_rate, 1.0);
  const auto& apple = proto.application_info.platform_info.apple_app_info;
  EXPECT_EQ(apple.network_connection_info.network_type, 8);
  ASSERT_NE(apple.mobile_code, nullptr);
  EXPECT_EQ(apple.mobile_code->size, 0);
  // The subscriber learned the session's identifier when it registered.
  EXPECT_EQ(crashnest->sessions(), (std::vector<std::string>{first.sessionId}));
  EXPECT_EQ(settings_->refreshes.load(), 1);
}

TEST_F(SessionsTest, SubscribersHearOfEverySessionWhateverHappensToTheEvent) {
  auto sessions = make({SessionsSubscriberName::Crashnest});
  auto crashnest = std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, false);
  sessions->registerWithSubscriber(crashnest);
  inactiveFor(*sessions, 1801);
  settle();
  const auto reported = outcomes();
  ASSERT_EQ(reported.size(), 2u);
  for (const Outcome& outcome : reported) EXPECT_EQ(outcome.outcome->kind, Kind::DataCollectionError);
  EXPECT_EQ(crashnest->sessions().size(), 2u);
  EXPECT_EQ(crashnest->sessions()[1], sessions->generator().currentSession()->sessionId);
  EXPECT_TRUE(coordinator_->events().empty());
}

TEST_F(SessionsTest, TheSamplingDrawIsBelowTheRateToSend) {
  struct Row {
    double draw;
    double rate;
    bool sends;
  };
  for (const Row& row : {Row{0, 0, false}, Row{0.5, 0.5, false}, Row{0.4999, 0.5, true}, Row{0, 1, true},
                         Row{0.999999, 1, true}, Row{0.3, 0.0, false}}) {
    settings_->rate = row.rate;
    outcomes_.clear();
    auto sessions = make({SessionsSubscriberName::Crashnest}, row.draw);
    sessions->registerWithSubscriber(std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true));
    settle();
    ASSERT_EQ(outcomes().size(), 1u);
    if (row.sends) {
      EXPECT_FALSE(outcomes()[0].outcome) << row.draw << " " << row.rate;
    } else {
      ASSERT_TRUE(outcomes()[0].outcome);
      EXPECT_EQ(outcomes()[0].outcome->kind, Kind::SessionSamplingError) << row.draw << " " << row.rate;
    }
  }
}

TEST_F(SessionsTest, TheDrawIsMadeOnceForTheProcess) {
  settings_->rate = 0.1;
  auto sessions = make({SessionsSubscriberName::Crashnest}, 0.5);
  sessions->registerWithSubscriber(std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true));
  settings_->rate = 1.0;
  inactiveFor(*sessions, 2000);
  settle();
  const auto reported = outcomes();
  ASSERT_EQ(reported.size(), 2u);
  for (const Outcome& outcome : reported) EXPECT_EQ(outcome.outcome->kind, Kind::SessionSamplingError);
}

TEST_F(SessionsTest, SessionsDisabledBySettingsSendNothing) {
  settings_->enabled = false;
  auto sessions = make({SessionsSubscriberName::Crashnest});
  sessions->registerWithSubscriber(std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true));
  settle();
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].outcome->kind, Kind::DisabledViaSettingsError);
  EXPECT_TRUE(coordinator_->events().empty());
}

TEST_F(SessionsTest, WaitersForASubscriberThatNeverRegistersAreBounded) {
  testing::TestHost host;
  auto sessions = make({SessionsSubscriberName::Crashnest, SessionsSubscriberName::Performance});
  sessions->registerWithSubscriber(std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true));
  for (int i = 0; i < 5; ++i) inactiveFor(*sessions, 2000);
  settle();
  EXPECT_TRUE(outcomes().empty());
  EXPECT_EQ(sessions->state().waitingCount(), 3u);
  EXPECT_EQ(sessions->state().droppedCount(), 3u);
  int warnings = 0;
  for (const auto& line : host.log().lines()) {
    if (line.text.find("still waiting for subscribers that never registered (Performance)") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  sessions->registerWithSubscriber(std::make_shared<FakeSubscriber>(SessionsSubscriberName::Performance, false));
  settle();
  // The three newest sessions are decided once everybody is there.
  const auto reported = outcomes();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].session.sessionIndex, 3);
  EXPECT_EQ(reported[2].session.sessionIndex, 5);
  EXPECT_EQ(coordinator_->events().size(), 3u);
  EXPECT_EQ(coordinator_->events()[0]->proto().session_data.data_collection_status.performance,
            quenda_appquality_sessions_DataCollectionState_COLLECTION_DISABLED);
}

TEST_F(SessionsTest, ASecondRegistrationUnderTheSameNameIsIgnored) {
  auto sessions = make({SessionsSubscriberName::Crashnest});
  auto first = std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, false);
  auto second = std::make_shared<FakeSubscriber>(SessionsSubscriberName::Crashnest, true);
  sessions->registerWithSubscriber(first);
  sessions->registerWithSubscriber(second);
  settle();
  // Only the first one's (disabled) collection counts.
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].outcome->kind, Kind::DataCollectionError);
}

TEST(SessionsSubscriberName, RawValuesAndDescriptions) {
  EXPECT_EQ(SessionsSubscriberNameFromRawValue(1), SessionsSubscriberName::Crashnest);
  EXPECT_FALSE(SessionsSubscriberNameFromRawValue(3));
  EXPECT_FALSE(SessionsSubscriberNameFromRawValue(-1));
  EXPECT_EQ(SessionsSubscriberNameDescription(SessionsSubscriberName::Unknown), "Unknown");
  EXPECT_EQ(SessionsSubscriberNameDescription(SessionsSubscriberName::Performance), "Performance");
}

}  // namespace
}  // namespace kv::quenda
