/*
 * Keeps the process-wide set of expected subscriber names behind a lock and converts names to text
 * and from raw values. The set is created on first use and never destroyed, so it stays usable
 * during static destruction; Sessions::makeForApp reads a copy of it through dependencies().
 */
#include "quenda/QuendaSessions/sessions_dependencies.h"

#include "quenda/core/unfair_lock.h"

namespace kv::quenda {
namespace {

UnfairLock<std::set<SessionsSubscriberName>>& dependencySet() {
  static auto* set = new UnfairLock<std::set<SessionsSubscriberName>>();
  return *set;
}

}  // namespace

std::string SessionsSubscriberNameDescription(SessionsSubscriberName name) {
  switch (name) {
    case SessionsSubscriberName::Crashnest:
      return "Crashnest";
    case SessionsSubscriberName::Performance:
      return "Performance";
    case SessionsSubscriberName::Unknown:
      break;
  }
  return "Unknown";
}

std::optional<SessionsSubscriberName> SessionsSubscriberNameFromRawValue(long raw) {
  // Only raw values 0 through 2 convert; anything negative or larger gives no name.
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<SessionsSubscriberName>(raw);
}

void SessionsDependencies::addDependency(SessionsSubscriberName name) {
  // Inserting into a set ignores a name already present.
  dependencySet().withLock([name](std::set<SessionsSubscriberName>& set) { set.insert(name); });
}

std::set<SessionsSubscriberName> SessionsDependencies::dependencies() { return dependencySet().value(); }

void SessionsDependencies::removeAllForTesting() {
  dependencySet().withLock([](std::set<SessionsSubscriberName>& set) { set.clear(); });
}

}  // namespace kv::quenda
