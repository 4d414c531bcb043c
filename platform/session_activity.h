#pragma once

#include <functional>

namespace kv::platform {

// Tells when the desktop session this program runs in stops being the one in use: it was
// locked, or the user switched to another session. The logind backend is
// SessionActivityLogind; tests use FakeSessionActivity. Main thread only.
class SessionActivity {
 public:
  virtual ~SessionActivity() = default;
  // Calls `on_inactive` on the main loop each time the session is locked or becomes inactive,
  // until stop().
  virtual void start(std::function<void()> on_inactive) = 0;
  virtual void stop() = 0;
};

}  // namespace kv::platform
