// HostDependencies: which of the session's services must be set.

#include "app/session/host_dependencies.h"

#include <stdexcept>
#include <string>

namespace kv::session {

// Checks run in a fixed order, and that order decides which missing service the exception names.
// The dependencies are returned unchanged.
HostDependencies HostDependencies::checked(HostDependencies dependencies) {
  const auto require = [](const void* pointer, const char* what) {
    if (!pointer) throw std::invalid_argument(std::string("HostSession needs ") + what);
  };
  require(dependencies.run_loop, "a run loop");
  require(dependencies.secrets, "a secret store");
  require(dependencies.defaults, "defaults");
  require(dependencies.http, "an HTTP client");
  require(dependencies.sockets, "a WebSocket factory");
  require(dependencies.presence, "presence");
  require(dependencies.display_system, "a display system");
  require(dependencies.permission_probe, "a permission probe");
  require(dependencies.sleep_blocker, "a display sleep blocker");
  // These four are tested together, so the message does not say which of them is missing.
  if (!dependencies.capture_source || !dependencies.event_poster || !dependencies.desktop_commands ||
      !dependencies.cursor_source) {
    throw std::invalid_argument("HostSession needs capture, input, command and cursor sources");
  }
  return dependencies;
}

}  // namespace kv::session
