// The session-start event: its fields, the application facts behind them, the byte-array
// helpers and the developer print.

#include <pb_decode.h>

#include <cstring>

#include <gtest/gtest.h>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/event_vdt_logger.h"
#include "quenda/QuendaSessions/qndses_nanopb.h"
#include "quenda/QuendaSessions/session_start_event.h"
#include "quenda/QuendaSessions/tests/sessions_test_support.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using testing::FakeAppInfo;
using testing::FakeTime;

// Session "s1", first session "f1", the flag true and index 4, so each field can be checked by
// value.
SessionInfo sessionInfo() { return SessionInfo{"s1", "f1", true, 4}; }

TEST(SessionStartEvent, ANewEventCarriesTheSessionAndTheApplication) {
  FakeAppInfo app;
  app.env = SessionsRunEnvironment::Staging;
  SessionStartEvent event(sessionInfo(), app, FakeTime(1750000000.75));
  const auto& proto = event.proto();
  EXPECT_EQ(proto.event_type, quenda_appquality_sessions_EventType_SESSION_START);
  EXPECT_TRUE(QNDSESIsPBStringEqual(proto.session_data.session_id, "s1"));
  EXPECT_TRUE(QNDSESIsPBStringEqual(proto.session_data.first_session_id, "f1"));
  EXPECT_EQ(proto.session_data.session_index, 4);
  // 1750000000.75 seconds gives 1750000000000000 microseconds, so the fraction is dropped before
  // scaling.
  EXPECT_EQ(proto.session_data.event_timestamp_us, 1750000000000000);
  // The installation ID stays null until writeInstallationFields is called, and the sampling rate
  // stays 0 until writeSamplingRate is called.
  EXPECT_EQ(proto.session_data.quenda_installation_id, nullptr);
  EXPECT_EQ(proto.session_data.data_collection_status.session_sampling_rate, 0);
  EXPECT_TRUE(QNDSESIsPBStringEqual(proto.application_info.app_id, app.app_id));
  EXPECT_TRUE(QNDSESIsPBStringEqual(proto.application_info.session_sdk_version, "13.1.1"));
  EXPECT_EQ(proto.application_info.log_environment, quenda_appquality_sessions_LogEnvironment_LOG_ENVIRONMENT_STAGING);
  // The oneof holds its Apple member, the tag that QNDSESGetAppleApplicationInfoTag returns as 6.
  EXPECT_EQ(proto.application_info.which_platform_info, 6);
  EXPECT_EQ(proto.application_info.development_platform_name, nullptr);
  const auto& apple = proto.application_info.platform_info.apple_app_info;
  EXPECT_TRUE(QNDSESIsPBStringEqual(apple.bundle_short_version, "1.2"));
  EXPECT_TRUE(QNDSESIsPBStringEqual(apple.app_build_version, "42"));
  EXPECT_EQ(apple.os_name, quenda_appquality_sessions_OsName_MACOS);
}

TEST(SessionStartEvent, SubscriberStatesSamplingAndIdentityAreWritten) {
  FakeAppInfo app;
  app.network.type = 1;
  SessionStartEvent event(sessionInfo(), app, FakeTime());
  event.writeSubscriberState(SessionsSubscriberName::Crashnest, false, app);
  event.writeSubscriberState(SessionsSubscriberName::Performance, true, app);
  // Writing the Unknown subscriber afterwards leaves the Crashnest and Performance states as they
  // were.
  event.writeSubscriberState(SessionsSubscriberName::Unknown, true, app);
  event.writeSamplingRate(0.25);
  event.writeInstallationFields("fid", "tok");
  // The second identity write replaces the first, so the ID is "fid2" and the token is empty.
  event.writeInstallationFields("fid2", "");
  const auto& status = event.proto().session_data.data_collection_status;
  EXPECT_EQ(status.crashnest, quenda_appquality_sessions_DataCollectionState_COLLECTION_DISABLED);
  EXPECT_EQ(status.performance, quenda_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  EXPECT_EQ(status.session_sampling_rate, 0.25);
  EXPECT_EQ(event.proto().application_info.platform_info.apple_app_info.network_connection_info.network_type, 1);
  EXPECT_TRUE(QNDSESIsPBStringEqual(event.proto().session_data.quenda_installation_id, "fid2"));
  EXPECT_TRUE(QNDSESIsPBStringEqual(event.proto().session_data.quenda_authentication_token, ""));

  // The bytes decode back to the same message.
  quenda_appquality_sessions_SessionEvent copy = event.decodedCopy();
  // decodedCopy decodes the event's own encoded bytes and owns the allocated fields, which
  // pb_release frees below.
  EXPECT_TRUE(QNDSESIsPBStringEqual(copy.session_data.quenda_installation_id, "fid2"));
  EXPECT_EQ(copy.session_data.data_collection_status.session_sampling_rate, 0.25);
  EXPECT_EQ(copy.session_data.session_index, 4);
  pb_release(quenda_appquality_sessions_SessionEvent_fields, &copy);
}

TEST(SessionStartEvent, PlatformNamesMapToOsNames) {
  struct Row {
    const char* platform;
    int os_name;
  };
  // Matching ignores case, as "MacOS" shows, and an unknown platform such as "linux" maps to 0.
  for (const Row& row : {Row{"macos", 1}, Row{"MacOS", 1}, Row{"maccatalyst", 2}, Row{"ios_on_mac", 3}, Row{"ios", 4},
                         Row{"tvos", 5}, Row{"watchos", 6}, Row{"ipados", 7}, Row{"linux", 0}}) {
    EXPECT_EQ(SessionStartEvent::osNameForPlatform(row.platform), row.os_name) << row.platform;
  }
}

TEST(ApplicationInfo, RunEnvironmentAndVersionsComeFromTheProcessAndBundle) {
  struct Row {
    const char* value;
    SessionsRunEnvironment environment;
  };
  // The environment value is trimmed of whitespace and matched without regard to case, and an
  // unknown value such as "qa" falls back to Prod.
  for (const Row& row : {Row{"  Staging\n", SessionsRunEnvironment::Staging}, Row{"AUTOPUSH", SessionsRunEnvironment::Autopush},
                         Row{"prod", SessionsRunEnvironment::Prod}, Row{"qa", SessionsRunEnvironment::Prod}}) {
    ApplicationInfo info("app", nullptr, {{"QuendaSessionsRunEnvironment", row.value}}, nlohmann::json::object());
    EXPECT_EQ(info.environment(), row.environment) << row.value;
  }
  // With no environment entry at all, the environment is Prod.
  EXPECT_EQ(ApplicationInfo("app", nullptr, {}, nullptr).environment(), SessionsRunEnvironment::Prod);

  ApplicationInfo numbered("app", nullptr, {},
                           nlohmann::json{{"CFBundleVersion", 42}, {"CFBundleShortVersionString", "1.2"}});
  // A numeric CFBundleVersion is not read as a version, so the build version is empty while the
  // string short version comes through.
  EXPECT_EQ(numbered.appBuildVersion(), "");
  EXPECT_EQ(numbered.appDisplayVersion(), "1.2");
  EXPECT_EQ(numbered.mobileCode(), "");
  EXPECT_EQ(numbered.devicePlatform(), "macos");
}

TEST(QNDSESNanopb, ByteArraysCompareByLengthAndBytes) {
  pb_bytes_array_t* empty = QNDSESEncodeString("");
  pb_bytes_array_t* empty2 = QNDSESEncodeData({});
  pb_bytes_array_t* abc = QNDSESEncodeString("abc");
  EXPECT_TRUE(QNDSESIsPBArrayEqual(empty, empty2));
  // A null array equals an empty one, and a null array decodes to an empty string. It differs only
  // from a non-empty array.
  EXPECT_TRUE(QNDSESIsPBArrayEqual(nullptr, empty));
  EXPECT_TRUE(QNDSESIsPBStringEqual(nullptr, ""));
  EXPECT_FALSE(QNDSESIsPBArrayEqual(abc, empty));
  EXPECT_FALSE(QNDSESIsPBArrayEqual(nullptr, abc));
  EXPECT_FALSE(QNDSESIsPBArrayEqual(abc, nullptr));
  EXPECT_TRUE(QNDSESIsPBDataEqual(abc, bytesOf("abc")));
  EXPECT_EQ(QNDSESDecodeString(abc), "abc");
  EXPECT_EQ(QNDSESDecodeString(nullptr), "");
  EXPECT_EQ(QNDSESDecodeData(abc), bytesOf("abc"));
  EXPECT_EQ(QNDSESGetAppleApplicationInfoTag(), 6);
  // A null stream has no error text, so "(none)" is returned.
  EXPECT_EQ(QNDSESPBGetError(nullptr), "(none)");
  // The encoded arrays are released with std::free.
  std::free(empty);
  std::free(empty2);
  std::free(abc);
}

TEST(SessionStartEvent, TheDeveloperPrintLabelsEveryField) {
  FakeAppInfo app;
  SessionStartEvent event(sessionInfo(), app, FakeTime(1750000000));
  quenda_appquality_sessions_SessionEvent copy = event.decodedCopy();
  const std::string text = SessionStartEvent::describe(copy);
  pb_release(quenda_appquality_sessions_SessionEvent_fields, &copy);
  // The print starts with fixed header lines and indents each nesting level by two spaces.
  EXPECT_EQ(text.rfind("Session Event:\n  event_type: SESSION_START\n  session_data\n    session_id: s1\n", 0), 0u) << text;
  // Unset strings print as <NULL>, and subscribers that were never written print as
  // SDK_NOT_INSTALLED.
  for (const char* part : {"\n    event_timestamp_us: 1750000000000000", "\n    quenda_installation_id: <NULL>",
                           "\n      crashnest: SDK_NOT_INSTALLED", "\n      performance: SDK_NOT_INSTALLED",
                           "\n    development_platform_name: <NULL>", "\n        network_type: 8",
                           "\n        mobile_subtype: 0", "\n      os_name: MACOS", "\n      log_environment: PROD"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  quenda_appquality_sessions_SessionEvent odd = quenda_appquality_sessions_SessionEvent_init_zero;
  const int unknown_type = 9;  // as a decoder leaves a value the enumeration does not know
  static_assert(sizeof odd.event_type == sizeof unknown_type);
  // memcpy stores an int value that no enumerator has, without a cast. The static_assert
  // guarantees the field is exactly int-sized.
  std::memcpy(&odd.event_type, &unknown_type, sizeof unknown_type);
  // An event type the enumeration does not know is printed as this fallback text rather than a
  // name.
  EXPECT_NE(SessionStartEvent::describe(odd).find(
                "Unrecognized EventType. Please update the quenda_appquality_sessions_EventType CustomStringConvertible "
                "extension"),
            std::string::npos);
}

// An event whose encoding fails.
class UnencodableEvent : public SessionStartEvent {
 public:
  using SessionStartEvent::SessionStartEvent;
  // Always fails with an encode error, so the logger's failure path can be reached.
  std::optional<Bytes> encoded(QNDError* error) const override {
    if (error) *error = QNDSESMakeEncodeError("Error in nanopb encoding: test");
    return std::nullopt;
  }
};

class CountingTransport : public VelloranDataTransportProtocol {
 public:
  std::shared_ptr<VDTCOREvent> eventForTransport() override {
    // Each call returns a new transport event with a fixed mapping ID and target.
    return std::make_shared<VDTCOREvent>(*VDTCOREvent::make("1974", kVDTCORTargetFLL));
  }
  // Keeps the event and answers at once with the preset written flag and error.
  void sendDataEvent(std::shared_ptr<VDTCOREvent> event, VDTCORTransportCompletion completion) override {
    sent.push_back(event);
    completion(written, error);
  }
  bool written = true;
  std::optional<QNDError> error;
  std::vector<std::shared_ptr<VDTCOREvent>> sent;
};

TEST(EventVDTLogger, AnEventThatCannotBeEncodedIsASendFailure) {
  FakeAppInfo app;
  auto transport = std::make_shared<CountingTransport>();
  EventVDTLogger logger(transport, nullptr);
  auto event = std::make_shared<UnencodableEvent>(sessionInfo(), app, FakeTime());
  std::optional<std::optional<QNDError>> result;
  logger.send(event, [&](std::optional<QNDError> error) { result = error; });
  // The completion ran and carried an error from the encode domain, and nothing reached the
  // transport.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->domain, "QNDSESEncodeError");
  EXPECT_TRUE(transport->sent.empty());
}

TEST(EventVDTLogger, TheTransportEventCarriesTheEncodedMessageAtTheDefaultTier) {
  FakeAppInfo app;
  struct Row {
    bool written;
    std::optional<QNDError> error;
    bool succeeds;
  };
  // Rows: written with no error succeeds, not written with no error fails, and a transport error
  // fails with that error.
  for (const Row& row : {Row{true, std::nullopt, true}, Row{false, std::nullopt, false},
                         Row{false, QNDError("VDT", 2), false}}) {
    auto transport = std::make_shared<CountingTransport>();
    transport->written = row.written;
    transport->error = row.error;
    EventVDTLogger logger(transport, std::make_shared<DevEventConsoleLogger>());
    auto event = std::make_shared<SessionStartEvent>(sessionInfo(), app, FakeTime());
    std::optional<std::optional<QNDError>> result;
    logger.send(event, [&](std::optional<QNDError> error) { result = error; });
    ASSERT_TRUE(result);
    EXPECT_EQ(!result->has_value(), row.succeeds);
    ASSERT_EQ(transport->sent.size(), 1u);
    // Every send uses QoS tier 3, the default tier the test is named after, and carries exactly
    // the event's encoded bytes.
    EXPECT_EQ(transport->sent[0]->qosTier(), 3);
    EXPECT_EQ(transport->sent[0]->serializedDataObjectBytes(), event->encoded());
    if (row.error) {
      EXPECT_EQ((*result)->domain, "VDT");
    } else if (!row.succeeds) {
      EXPECT_EQ((*result)->domain, kVelloranDataTransportProtocolErrorDomain);
    }
  }
}

TEST(DevEventConsoleLogger, PrintsOnlyWithItsLaunchArgument) {
  FakeAppInfo app;
  auto event = std::make_shared<SessionStartEvent>(sessionInfo(), app, FakeTime());
  {
    // Each TestHost lives only inside its block and captures the log for the given launch
    // arguments.
    testing::TestHost host({"-QNDDebugEnabled"});
    DevEventConsoleLogger().send(event, nullptr);
    // -QNDDebugEnabled alone prints nothing. The event is printed only once
    // -QNDSessionsDebugEvents is also present, and a null completion is accepted.
    EXPECT_FALSE(host.log().contains("Printing Session Event"));
  }
  {
    // Info lines are written once the logger is in debug mode.
    testing::TestHost host({"-QNDSessionsDebugEvents", "-QNDDebugEnabled"});
    DevEventConsoleLogger().send(event, nullptr);
    EXPECT_TRUE(host.log().contains(
        "Printing Session Event due to \"-QNDSessionsDebugEvents\" command line argument\nSession Event:"));
  }
}

}  // namespace
}  // namespace kv::quenda
