#pragma once

#include <set>

#include "quenda/QuendaSessions/sessions_subscriber.h"

namespace kv::quenda {

// The subscribers expected to register, declared by each library before the default app is
// configured (crash reporting declares Crashnest when it loads).
class SessionsDependencies {
 public:
  // Declaring a name twice is harmless.
  static void addDependency(SessionsSubscriberName name);
  static std::set<SessionsSubscriberName> dependencies();
  // Only for tests.
  static void removeAllForTesting();
};

}  // namespace kv::quenda
