#include "quenda/VelloranDataTransport/vdtcor_reachability.h"

#include "platform/network_path_linux.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_platform.h"

namespace kv::quenda {

VDTCORReachability& VDTCORReachability::sharedInstance() {
  static auto* instance = new VDTCORReachability(std::make_shared<platform::NetworkPathLinux>());
  return *instance;
}

VDTCORReachability::VDTCORReachability(std::shared_ptr<platform::NetworkPath> path) : path_(std::move(path)) {
  reachabilityQueue_.post([this] {
    const std::uint32_t initial = readFlags();
    std::lock_guard lock(mutex_);
    flags_ = initial;
  });
}

VDTCORReachability::~VDTCORReachability() = default;

std::uint32_t VDTCORReachability::readFlags() const {
  if (!path_) {
    VDTCORLogDebug("Determining reachability failed.");
    return 0;
  }
  return path_->current().satisfied ? kVDTCORReachabilityFlagsReachable : 0;
}

void VDTCORReachability::refresh() {
  const std::uint32_t now = readFlags();
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint32_t last = hasCallbackFlags_ ? callbackFlags_ : flags_;
    changed = now != last;
  }
  if (changed) {
    VDTCORLogDebug("Reachability changed, new flags: {}", now);
    setCallbackFlags(now);
  }
}

void VDTCORReachability::setCallbackFlags(std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  callbackFlags_ = flags;
  hasCallbackFlags_ = true;
}

std::uint32_t VDTCORReachability::flags() {
  std::uint32_t result = 0;
  const bool ran = reachabilityQueue_.sync([&] {
    refresh();
    std::lock_guard lock(mutex_);
    result = hasCallbackFlags_ ? callbackFlags_ : flags_;
  });
  if (!ran) {
    std::lock_guard lock(mutex_);
    result = hasCallbackFlags_ ? callbackFlags_ : flags_;
  }
  VDTCORLogDebug("Initial reachability flags determined: {}", result);
  return result;
}

}  // namespace kv::quenda
