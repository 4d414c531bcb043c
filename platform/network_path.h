#pragma once

// The machine's default network path: is there one, and what kind of interface carries it.

#include <string>

namespace kv::platform {

struct NetworkPathStatus {
  // A default route exists over an interface that is up.
  bool satisfied = false;
  // The kinds of the interface that carries the default route (at most one is set).
  bool uses_wifi = false;
  bool uses_cellular = false;
  bool uses_wired = false;
  std::string interface_name;  // for logs; empty when not satisfied

  bool operator==(const NetworkPathStatus&) const = default;
};

class NetworkPath {
 public:
  virtual ~NetworkPath() = default;
  // Reads the current default path. May block briefly (one kernel round trip); any thread.
  virtual NetworkPathStatus current() const = 0;
};

}  // namespace kv::platform
