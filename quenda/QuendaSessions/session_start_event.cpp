/*
 * Holds one nanopb session event for the life of the object. The constructor fills it from the
 * session, application info and clock. Later writers add subscriber states, the sampling rate and
 * installation fields, replacing the allocated arrays they own. encoded, transportBytes and
 * decodedCopy serialise it, and describe prints any such message. The destructor releases every
 * allocated field with pb_release.
 */
#include "quenda/QuendaSessions/session_start_event.h"

#include <pb_decode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <cstring>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

#include "quenda/QuendaSessions/qndses_nanopb.h"
#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {
namespace {

// The network type written when the reported type is neither 0 nor 1, and before any subscriber
// supplies one.
constexpr int kNetworkTypeUnknown = 8;

// Replaces an allocated field, freeing the old array.
void replace(pb_bytes_array_t*& field, const std::string& value) {
  // Freeing first keeps repeated writes of the same field from leaking the earlier array.
  std::free(field);
  field = QNDSESEncodeString(value);
}

std::int64_t timestampMicros(Date now) {
  // Fractions are dropped before scaling, so 1.9 seconds gives 1000000 microseconds, not 1900000.
  const double seconds = std::trunc(now.unixSeconds());
  // Infinite, NaN and pre-epoch times become 0.
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  // The bound is the int64 maximum divided by 1000000, so any larger whole second count would
  // overflow when multiplied; such values clamp to the maximum.
  if (seconds >= 9223372036854.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(seconds) * 1000000;
}

// The stored value of an enumeration field. A decoded message may hold values outside the
// enumeration, which must not be loaded as the enumeration type itself.
template <typename E>
int rawValue(const E& field) {
  std::underlying_type_t<E> value;
  static_assert(sizeof value == sizeof field);
  // Copying the bytes reads the value as its underlying integer, so out-of-range values reach the
  // name lookups' default branch instead of being loaded as the enumeration.
  std::memcpy(&value, &field, sizeof value);
  return static_cast<int>(value);
}

std::string text(const pb_bytes_array_t* array) {
  // Null and zero-length arrays print as distinct markers, so a missing field can be told from an
  // empty one.
  if (!array) return "<NULL>";
  if (array->size == 0) return "<EMPTY>";
  return std::string(reinterpret_cast<const char*>(array->bytes), array->size);
}

std::string unrecognized(const char* name) {
  return fmt::format("Unrecognized {0}. Please update the quenda_appquality_sessions_{0} CustomStringConvertible extension",
                     name);
}

std::string eventTypeName(int value) {
  switch (value) {
    case 0: return "UNKNOWN";
    case 1: return "SESSION_START";
    default: return unrecognized("EventType");
  }
}

std::string collectionStateName(int value) {
  switch (value) {
    case 0: return "UNKNOWN";
    case 1: return "SDK_NOT_INSTALLED";
    case 2: return "ENABLED";
    case 3: return "DISABLED";
    case 4: return "DISABLED_REMOTE";
    case 5: return "SAMPLED";
    default: return unrecognized("DataCollectionState");
  }
}

std::string osName(int value) {
  switch (value) {
    case 0: return "UNKNOWN_OSNAME";
    case 1: return "MACOS";
    case 2: return "MACCATALYST";
    case 3: return "IOS_ON_MAC";
    case 4: return "IOS";
    case 5: return "TVOS";
    case 6: return "WATCHOS";
    case 7: return "IPADOS";
    case 8: return "UNSPECIFIED";
    default: return unrecognized("OsName");
  }
}

std::string logEnvironmentName(int value) {
  switch (value) {
    case 0: return "UNKNOWN";
    case 1: return "AUTOPUSH";
    case 2: return "STAGING";
    case 3: return "PROD";
    default: return unrecognized("LogEnvironment");
  }
}

}  // namespace

quenda_appquality_sessions_OsName SessionStartEvent::osNameForPlatform(const std::string& platform) {
  std::string lower = platform;
  // The match is case-insensitive but exact, so "iOS" gives IOS while "iOS 17" falls through to
  // the warning and UNKNOWN_OSNAME.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::pair<const char*, quenda_appquality_sessions_OsName> names[] = {
      {"macos", quenda_appquality_sessions_OsName_MACOS},
      {"maccatalyst", quenda_appquality_sessions_OsName_MACCATALYST},
      {"ios_on_mac", quenda_appquality_sessions_OsName_IOS_ON_MAC},
      {"ios", quenda_appquality_sessions_OsName_IOS},
      {"tvos", quenda_appquality_sessions_OsName_TVOS},
      {"watchos", quenda_appquality_sessions_OsName_WATCHOS},
      {"ipados", quenda_appquality_sessions_OsName_IPADOS}};
  for (const auto& [name, value] : names)
    if (lower == name) return value;
  QNDLoggerWrapper::logWithLevel(kVULLoggerLevelWarning, kQuendaSessionsService, kQuendaSessionsCode,
                                 "Found unknown OSName: \"" + platform + "\" while converting.");
  return quenda_appquality_sessions_OsName_UNKNOWN_OSNAME;
}

SessionStartEvent::SessionStartEvent(const SessionInfo& session, const ApplicationInfoProtocol& appInfo,
                                     const TimeProvider& time)
    : proto_(quenda_appquality_sessions_SessionEvent_init_zero) {
  proto_.event_type = quenda_appquality_sessions_EventType_SESSION_START;
  proto_.has_session_data = true;
  auto& data = proto_.session_data;
  data.session_id = QNDSESEncodeString(session.sessionId);
  data.first_session_id = QNDSESEncodeString(session.firstSessionId);
  data.session_index = session.sessionIndex;
  data.event_timestamp_us = timestampMicros(time.now());
  data.has_data_collection_status = true;
  // Both subscribers start as not installed, and writeSubscriberState changes only the subscriber
  // it is told about.
  data.data_collection_status.performance = quenda_appquality_sessions_DataCollectionState_COLLECTION_SDK_NOT_INSTALLED;
  data.data_collection_status.crashnest = quenda_appquality_sessions_DataCollectionState_COLLECTION_SDK_NOT_INSTALLED;

  proto_.has_application_info = true;
  auto& app = proto_.application_info;
  app.app_id = QNDSESEncodeString(appInfo.appID());
  app.session_sdk_version = QNDSESEncodeString(appInfo.sdkVersion());
  app.os_version = QNDSESEncodeString(appInfo.osVersion());
  // Reverses the environment's numbering: an underlying 0 becomes 3 (PROD in describe), 1 becomes
  // 2 (STAGING) and 2 becomes 1 (AUTOPUSH).
  app.log_environment = static_cast<quenda_appquality_sessions_LogEnvironment>(3 - static_cast<int>(appInfo.environment()));
  app.device_model = QNDSESEncodeString(appInfo.deviceModel());
  // Selects the Apple branch of the oneof; describe prints that branch only when this tag is set.
  app.which_platform_info = QNDSESGetAppleApplicationInfoTag();
  auto& apple = app.platform_info.apple_app_info;
  apple.bundle_short_version = QNDSESEncodeString(appInfo.appDisplayVersion());
  apple.app_build_version = QNDSESEncodeString(appInfo.appBuildVersion());
  apple.os_name = osNameForPlatform(appInfo.devicePlatform());
  // Starts as an empty-string array rather than null, so the field is present even if Performance
  // never reports.
  apple.mobile_code = QNDSESEncodeString("");
  apple.has_network_connection_info = true;
  apple.network_connection_info.network_type = static_cast<quenda_appquality_sessions_NetworkType>(kNetworkTypeUnknown);
  apple.network_connection_info.mobile_subtype = quenda_appquality_sessions_MobileSubtype_MOBILE_SUBTYPE_UNKNOWN;
}

SessionStartEvent::~SessionStartEvent() { pb_release(quenda_appquality_sessions_SessionEvent_fields, &proto_); }

void SessionStartEvent::writeSubscriberState(SessionsSubscriberName name, bool enabled,
                                             const ApplicationInfoProtocol& appInfo) {
  const auto state = enabled ? quenda_appquality_sessions_DataCollectionState_COLLECTION_ENABLED
                             : quenda_appquality_sessions_DataCollectionState_COLLECTION_DISABLED;
  auto& status = proto_.session_data.data_collection_status;
  switch (name) {
    case SessionsSubscriberName::Crashnest:
      status.crashnest = state;
      break;
    case SessionsSubscriberName::Performance: {
      status.performance = state;
      // A disabled Performance subscriber only records its state; the mobile code and network
      // fields keep their constructor values.
      if (!enabled) break;
      auto& apple = proto_.application_info.platform_info.apple_app_info;
      replace(apple.mobile_code, appInfo.mobileCode());
      const int type = appInfo.networkInfo().networkType();
      apple.network_connection_info.network_type =
          static_cast<quenda_appquality_sessions_NetworkType>(type == 0 || type == 1 ? type : kNetworkTypeUnknown);
      (void)appInfo.networkInfo().mobileSubtype();  // read, not used
      apple.network_connection_info.mobile_subtype = quenda_appquality_sessions_MobileSubtype_MOBILE_SUBTYPE_UNKNOWN;
      break;
    }
    case SessionsSubscriberName::Unknown:
      break;
  }
}

void SessionStartEvent::writeSamplingRate(double rate) {
  // Written as given, with no range check.
  proto_.session_data.data_collection_status.session_sampling_rate = rate;
}

void SessionStartEvent::writeInstallationFields(const std::string& id, const std::string& token) {
  // Each call replaces the earlier values, so the coordinator can write empty strings and nothing
  // leaks.
  replace(proto_.session_data.quenda_installation_id, id);
  replace(proto_.session_data.quenda_authentication_token, token);
}

std::optional<Bytes> SessionStartEvent::encoded(QNDError* error) const {
  QNDError failure;
  // The failure is captured locally so it can be logged even when the caller passes no error
  // pointer.
  std::optional<Bytes> bytes = QNDSESEncodeProto(quenda_appquality_sessions_SessionEvent_fields, &proto_, &failure);
  if (!bytes) {
    std::ostringstream description;
    description << failure;
    // Logged under its own code, so encode failures can be told apart in logs from the empty-bytes
    // case below.
    QNDLoggerWrapper::logWithLevel(kVULLoggerLevelError, kQuendaSessionsService, "I-SES000001",
                                   "Session Event failed to encode as proto with error: " + description.str());
    if (error) *error = failure;
  }
  return bytes;
}

Bytes SessionStartEvent::transportBytes() const {
  std::optional<Bytes> bytes = encoded();
  if (!bytes) {
    QNDLoggerWrapper::logWithLevel(kVULLoggerLevelError, kQuendaSessionsService, "I-SES000002",
                                   "Session Event generated nil transportBytes. Returning empty data.");
    // Callers that need bytes get an empty buffer instead of nothing, so transport always has
    // something to send.
    return {};
  }
  return *bytes;
}

quenda_appquality_sessions_SessionEvent SessionStartEvent::decodedCopy() const {
  quenda_appquality_sessions_SessionEvent copy = quenda_appquality_sessions_SessionEvent_init_zero;
  const Bytes bytes = transportBytes();
  // Decoding the transport bytes yields exactly what a receiver would read. Empty bytes from a
  // failed encode decode as a message with no fields set.
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  if (!pb_decode(&stream, quenda_appquality_sessions_SessionEvent_fields, &copy)) {
    const std::string reason = PB_GET_ERROR(&stream) ? PB_GET_ERROR(&stream) : "";
    if (!reason.empty()) {
      QNDLoggerWrapper::logWithLevel(kVULLoggerLevelError, kQuendaSessionsService, kQuendaSessionsCode,
                                     "Session Event failed to decode transportBytes: " + reason);
    }
    // A partly decoded message may already hold allocated arrays, so it is released before being
    // reset to zero.
    pb_release(quenda_appquality_sessions_SessionEvent_fields, &copy);
    copy = quenda_appquality_sessions_SessionEvent_init_zero;
  }
  // The copy owns its decoded arrays, so the caller must release it with pb_release.
  return copy;
}

std::string SessionStartEvent::describe(const quenda_appquality_sessions_SessionEvent& event) {
  const auto& data = event.session_data;
  const auto& status = data.data_collection_status;
  const auto& app = event.application_info;
  const auto& apple = app.platform_info.apple_app_info;
  // The Apple fields are read only when the oneof holds them; otherwise they print as null markers
  // and 0, because the union's bytes may belong to another branch.
  const bool has_apple = app.which_platform_info == QNDSESGetAppleApplicationInfoTag();
  std::string out = "Session Event:\n  event_type: " + eventTypeName(rawValue(event.event_type));
  out += "\n  session_data\n    session_id: " + text(data.session_id);
  out += "\n    first_session_id: " + text(data.first_session_id);
  out += "\n    session_index: " + std::to_string(data.session_index);
  out += "\n    event_timestamp_us: " + std::to_string(data.event_timestamp_us);
  out += "\n    quenda_installation_id: " + text(data.quenda_installation_id);
  // The token goes on its own indented line.
  out += "\n    quenda_authentication_token:\n        " + text(data.quenda_authentication_token);
  out += "\n    data_collection_status\n      crashnest: " + collectionStateName(rawValue(status.crashnest));
  out += "\n      performance: " + collectionStateName(rawValue(status.performance));
  // fmt prints the rate in its shortest form, so 1.0 appears as "1".
  out += "\n      session_sampling_rate: " + fmt::format("{}", status.session_sampling_rate);
  out += "\n  application_info\n    app_id: " + text(app.app_id);
  out += "\n    session_sdk_version: " + text(app.session_sdk_version);
  out += "\n    os_version: " + text(app.os_version);
  out += "\n    device_model: " + text(app.device_model);
  out += "\n    development_platform_name: " + text(app.development_platform_name);
  out += "\n    development_platform_version: " + text(app.development_platform_version);
  out += "\n    apple_app_info\n      bundle_short_version: " + text(has_apple ? apple.bundle_short_version : nullptr);
  out += "\n      app_build_version: " + text(has_apple ? apple.app_build_version : nullptr);
  out += "\n      network_connection_info\n        network_type: " +
         std::to_string(has_apple ? static_cast<unsigned>(rawValue(apple.network_connection_info.network_type)) : 0u);
  out += "\n        mobile_subtype: " +
         std::to_string(has_apple ? static_cast<unsigned>(rawValue(apple.network_connection_info.mobile_subtype)) : 0u);
  out += "\n      os_name: " + osName(has_apple ? rawValue(apple.os_name) : 0);
  out += "\n      log_environment: " + logEnvironmentName(rawValue(app.log_environment));
  return out;
}

}  // namespace kv::quenda
