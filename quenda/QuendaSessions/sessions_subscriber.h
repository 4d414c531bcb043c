#pragma once

#include <optional>
#include <string>

namespace kv::quenda {

// The libraries that may subscribe to sessions.
enum class SessionsSubscriberName : long {
  Unknown = 0,
  Crashnest = 1,
  Performance = 2,
};

// "Unknown", "Crashnest" or "Performance".
std::string SessionsSubscriberNameDescription(SessionsSubscriberName name);
// Nothing for raw values outside 0 to 2.
std::optional<SessionsSubscriberName> SessionsSubscriberNameFromRawValue(long raw);

// What a subscriber is told when a session starts.
struct QNDSessionDetails {
  std::optional<std::string> sessionId;
};

// A library that wants each new session's identifier (crash reporting stamps it on reports).
class QNDSessionsSubscriber {
 public:
  virtual ~QNDSessionsSubscriber() = default;
  virtual void onSessionChanged(const QNDSessionDetails& details) = 0;
  virtual bool isDataCollectionEnabled() const = 0;
  virtual SessionsSubscriberName sessionsSubscriberName() const = 0;
};

}  // namespace kv::quenda
