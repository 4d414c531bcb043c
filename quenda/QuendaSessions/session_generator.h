#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenda/core/unfair_lock.h"

namespace kv::quenda {

// One session as the rest of the library sees it.
struct SessionInfo {
  std::string sessionId;
  std::string firstSessionId;
  bool shouldDispatchEvents = false;
  std::int32_t sessionIndex = 0;
};

// Hands out session identifiers and indexes (0 for the first session of the process). Nothing
// is stored: every launch starts again. `collectEvents` is the process's sampling decision.
class SessionGenerator {
 public:
  explicit SessionGenerator(bool collectEvents) : collectEvents_(collectEvents) {}

  // A fresh 32-digit lower-case identifier.
  static std::string makeSessionID();

  SessionInfo makeNextSession(const std::string& id);
  std::optional<SessionInfo> currentSession() const;
  bool collectEvents() const { return collectEvents_; }

 private:
  struct State {
    std::optional<SessionInfo> thisSession;
    std::string firstSessionId;
    std::int32_t sessionIndex = -1;
  };
  mutable UnfairLock<State> state_;
  const bool collectEvents_;
};

}  // namespace kv::quenda
