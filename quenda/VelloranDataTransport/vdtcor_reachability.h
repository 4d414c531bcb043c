#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/network_path.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// General internet reachability, as flags: reachable when the machine has a default route over
// an interface that is up. The flags read at creation stand until the first change is seen; a
// change (including one to "not reachable", flags 0) then replaces them.
class VDTCORReachability {
 public:
  // Over the machine's routing table.
  static VDTCORReachability& sharedInstance();
  static std::uint32_t currentFlags() { return sharedInstance().flags(); }

  explicit VDTCORReachability(std::shared_ptr<platform::NetworkPath> path);
  ~VDTCORReachability();

  // Looks at the path again (reporting a change like the system callback would) and answers the
  // last flags reported, or the start-up flags when nothing changed since. Must not be called
  // on the reachability queue.
  std::uint32_t flags();
  // What a change report stores.
  void setCallbackFlags(std::uint32_t flags);

 private:
  std::uint32_t readFlags() const;
  void refresh();

  std::shared_ptr<platform::NetworkPath> path_;
  std::mutex mutex_;
  std::uint32_t flags_ = 0;           // read once at start
  std::uint32_t callbackFlags_ = 0;   // the last change reported
  bool hasCallbackFlags_ = false;     // whether a change was reported at all
  platform::SerialQueue reachabilityQueue_{"com.velloran.VDTCORReachability"};
};

}  // namespace kv::quenda
