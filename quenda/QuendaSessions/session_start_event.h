#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/session_generator.h"
#include "quenda/QuendaSessions/sessions_subscriber.h"
#include "quenda/VelloranDataTransport/vdtcor_event_data_object.h"
#include "quenda/core/qnd_error.h"
#include "session_event.pb.h"

namespace kv::quenda {

// The session-start event: the protocol-buffer message of one new session, owned by this object
// (every byte array it allocated is freed when replaced and when the event goes). One send
// decision uses it at a time.
class SessionStartEvent : public VDTCOREventDataObject {
 public:
  SessionStartEvent(const SessionInfo& session, const ApplicationInfoProtocol& appInfo, const TimeProvider& time);
  ~SessionStartEvent() override;
  SessionStartEvent(const SessionStartEvent&) = delete;
  SessionStartEvent& operator=(const SessionStartEvent&) = delete;

  void writeSubscriberState(SessionsSubscriberName name, bool enabled, const ApplicationInfoProtocol& appInfo);
  void writeSamplingRate(double rate);
  void writeInstallationFields(const std::string& id, const std::string& token);

  // The encoded message, or nothing (with the error logged and returned when asked).
  virtual std::optional<Bytes> encoded(QNDError* error = nullptr) const;
  // The encoded message; empty when it cannot be encoded (senders check `encoded` first).
  Bytes transportBytes() const override;
  // The message read back from its own bytes (a zeroed message when that fails). The caller
  // releases it with pb_release.
  quenda_appquality_sessions_SessionEvent decodedCopy() const;

  const quenda_appquality_sessions_SessionEvent& proto() const { return proto_; }

  // The developer print of a message ("Session Event:\n  event_type: ..." and so on).
  static std::string describe(const quenda_appquality_sessions_SessionEvent& event);
  // The protocol's OS name for a platform name ("macos" is MACOS); unknown names are logged.
  static quenda_appquality_sessions_OsName osNameForPlatform(const std::string& platform);

 private:
  quenda_appquality_sessions_SessionEvent proto_;
};

}  // namespace kv::quenda
