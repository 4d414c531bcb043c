/*
 * Makes session identifiers and numbers the process's sessions under a lock. The first identifier
 * becomes every session's first identifier, and the index rises from 0.
 */
#include "quenda/QuendaSessions/session_generator.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/encoding.h"

namespace kv::quenda {

std::string SessionGenerator::makeSessionID() {
  std::string id;
  for (char c : platform::Uuid::random().text()) {
    // A 36-character UUID text loses its four hyphens and is lower-cased, giving 32 characters.
    if (c != '-') id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return id;
}

SessionInfo SessionGenerator::makeNextSession(const std::string& id) {
  const bool collect = collectEvents_;
  return state_.withLock([&id, collect](State& state) {
    if (state.firstSessionId.empty()) state.firstSessionId = id;
    // Aborts instead of letting the index wrap around to a negative value.
    if (state.sessionIndex == std::numeric_limits<std::int32_t>::max()) {
      // 2^31 sessions in one process cannot happen in ordinary use.
      std::fputs("QuendaSessions: session index overflow\n", stderr);
      std::abort();
    }
    // The index starts at -1, so the first session gets 0 and the next gets 1.
    ++state.sessionIndex;
    state.thisSession = SessionInfo{id, state.firstSessionId, collect, state.sessionIndex};
    return *state.thisSession;
  });
}

// Empty until makeNextSession has been called once.
std::optional<SessionInfo> SessionGenerator::currentSession() const { return state_.value().thisSession; }

}  // namespace kv::quenda
