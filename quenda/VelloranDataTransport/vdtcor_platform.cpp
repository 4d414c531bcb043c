#include "quenda/VelloranDataTransport/vdtcor_platform.h"

#include <cstdlib>
#include <system_error>

#include "platform/own_directory.h"
#include "platform/user_directories.h"
#include "quenda/VelloranDataTransport/vdtcor_assert.h"
#include "quenda/VelloranDataTransport/vdtcor_reachability.h"

namespace kv::quenda {

bool VDTCORReachabilityFlagsReachable(std::uint32_t flags) {
  return (flags & kVDTCORReachabilityFlagsReachable) != 0 && (flags & kVDTCORReachabilityFlagsConnectionRequired) == 0;
}

bool VDTCORReachabilityFlagsContainWWAN(std::uint32_t) { return false; }

int VDTCORNetworkTypeMessage() {
  return (VDTCORReachability::currentFlags() & kVDTCORReachabilityFlagsReachable) ? 1 : 0;
}

int VDTCORNetworkMobileSubTypeMessage() { return 0; }

std::string VDTCORDeviceModel() { return "Unknown"; }

std::filesystem::path VDTCORCachesDirectory() {
  return platform::xdgBaseDirectory(std::getenv("XDG_CACHE_HOME"), platform::homeDirectory(), ".cache");
}

std::filesystem::path VDTCORRootDirectory() {
  static const std::filesystem::path root = [] {
    std::filesystem::path path = VDTCORCachesDirectory() / "velloran-sdks-events";
    const platform::OwnDirectory folder = platform::OwnDirectory::makeLast(path);
    VDTCORAssert(static_cast<bool>(folder), "There was an error creating VDT's path");
    VDTCORLogDebug("VDT's state will be saved to: {}", path.string());
    return path;
  }();
  return root;
}

}  // namespace kv::quenda
