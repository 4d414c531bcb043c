// The installation identity of a session event and its hand-over to the transport.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "quenda/QuendaSessions/qndses_nanopb.h"
#include "quenda/QuendaSessions/session_coordinator.h"
#include "quenda/QuendaSessions/tests/sessions_test_support.h"

namespace kv::quenda {
namespace {

using testing::FakeAppInfo;
using testing::FakeInstallations;
using testing::FakeTime;
using Kind = QuendaSessionsError::Kind;

// Answers every send synchronously with the preset answer and counts the calls.
class RecordingLogger : public EventVDTLoggerProtocol {
 public:
  std::optional<QNDError> answer;
  int sends = 0;
  void send(const std::shared_ptr<SessionStartEvent>&, Completion completion) override {
    ++sends;
    completion(answer);
  }
};

struct SendRun {
  SessionsOutcome outcome;
  std::shared_ptr<SessionStartEvent> event;
};

// Each call builds a fresh coordinator, sends one event and expects the completion to have run
// before sendSessionStart returns.
SendRun sendWith(const std::shared_ptr<FakeInstallations>& installations,
                 std::optional<QNDError> transport_error = std::nullopt, RecordingLogger* logger_out = nullptr) {
  FakeAppInfo app;
  auto logger = std::make_shared<RecordingLogger>();
  logger->answer = transport_error;
  SessionCoordinator coordinator(installations, logger);
  SendRun run;
  run.event = std::make_shared<SessionStartEvent>(SessionInfo{"s", "s", true, 0}, app, FakeTime());
  bool done = false;
  coordinator.sendSessionStart(run.event, [&](SessionsOutcome outcome) {
    run.outcome = outcome;
    done = true;
  });
  EXPECT_TRUE(done);
  // Releasing a held fake only after the outcome is recorded checks that late installation answers
  // leave the event and the outcome unchanged.
  if (installations->hold) installations->release();  // late answers change nothing
  // The send count is copied out because the logger the coordinator used is local to this helper.
  if (logger_out) logger_out->sends = logger->sends;
  return run;
}

TEST(SessionCoordinator, TheIdentityIsWrittenAndTheEventSent) {
  auto installations = std::make_shared<FakeInstallations>();
  RecordingLogger logger;
  SendRun run = sendWith(installations, std::nullopt, &logger);
  // No outcome means success.
  EXPECT_FALSE(run.outcome);
  EXPECT_EQ(logger.sends, 1);
  EXPECT_TRUE(QNDSESIsPBStringEqual(run.event->proto().session_data.quenda_installation_id, "fid-1"));
  EXPECT_TRUE(QNDSESIsPBStringEqual(run.event->proto().session_data.quenda_authentication_token, "token-1"));
}

TEST(SessionCoordinator, InstallationsProblemsStillSendTheEvent) {
  struct Row {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::string> token;
    bool hold;
    std::optional<Kind> outcome;
    const char* written_id;
    const char* written_token;
  };
  // Whatever the installations problem, the event is still sent once. A missing token only leaves
  // the token empty. A missing identifier or a timeout sets an outcome and leaves both fields
  // empty.
  const Row rows[] = {
      {"a failed token leaves it empty", std::string("fid-9"), std::nullopt, false, std::nullopt, "fid-9", ""},
      {"no identifier", std::nullopt, std::string("t"), false, Kind::SessionInstallationsError, "", ""},
      {"answers after the limit", std::string("fid-9"), std::string("t"), true, Kind::SessionInstallationsTimeOutError,
       "", ""},
  };
  for (const Row& row : rows) {
    auto installations = std::make_shared<FakeInstallations>();
    installations->id = row.id;
    installations->id_error = QNDError("com.quenda.installations", 7);
    installations->token = row.token;
    installations->hold = row.hold;
    installations->wait_seconds = 0.05;  // the 10 seconds of the product, shortened
    RecordingLogger logger;
    SendRun run = sendWith(installations, std::nullopt, &logger);
    EXPECT_EQ(logger.sends, 1) << row.name;
    if (row.outcome) {
      ASSERT_TRUE(run.outcome) << row.name;
      EXPECT_EQ(run.outcome->kind, *row.outcome) << row.name;
    } else {
      EXPECT_FALSE(run.outcome) << row.name;
    }
    EXPECT_TRUE(QNDSESIsPBStringEqual(run.event->proto().session_data.quenda_installation_id, row.written_id))
        << row.name;
    EXPECT_TRUE(QNDSESIsPBStringEqual(run.event->proto().session_data.quenda_authentication_token, row.written_token))
        << row.name;
  }
}

TEST(SessionCoordinator, ATransportFailureIsTheOutcome) {
  SendRun run = sendWith(std::make_shared<FakeInstallations>(), QNDError("VDT", 3));
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->kind, Kind::DataTransportError);
  // A transport error becomes DataTransportError, and the message starts with this fixed prefix.
  EXPECT_NE(run.outcome->message().find("Error logging Session Start event to VelloranDataTransport: "),
            std::string::npos);
}

TEST(FetchInstallationIdAndToken, LateAnswersAfterATimeOutAreIgnoredSafely) {
  auto installations = std::make_shared<FakeInstallations>();
  installations->hold = true;
  installations->wait_seconds = 0.01;
  // With the fake holding its answers past the short wait, the result is a timeout with no
  // identity. The release that follows delivers answers after the call has already returned.
  InstallationIdentityResult result = fetchInstallationIdAndToken(*installations);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.identity);
  installations->release();
}

}  // namespace
}  // namespace kv::quenda
