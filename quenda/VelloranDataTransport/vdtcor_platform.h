#pragma once

// Platform facts the transport needs: where the store lives, reachability flags and what the
// event metadata says about the network and device.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kv::quenda {

// The reachability flags the transport looks at (the values of the system's flag set).
inline constexpr std::uint32_t kVDTCORReachabilityFlagsReachable = 1u << 1;
inline constexpr std::uint32_t kVDTCORReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr std::uint32_t kVDTCORReachabilityFlagsIsWWAN = 1u << 18;

// Reachable and no connection needs to be brought up first.
bool VDTCORReachabilityFlagsReachable(std::uint32_t flags);
// Never on this platform.
bool VDTCORReachabilityFlagsContainWWAN(std::uint32_t flags);

// 1 when the network is reachable, else 0.
int VDTCORNetworkTypeMessage();
int VDTCORNetworkMobileSubTypeMessage();
std::string VDTCORDeviceModel();

// The user's cache directory: $XDG_CACHE_HOME when absolute, else ~/.cache.
std::filesystem::path VDTCORCachesDirectory();
// The caches directory + "/velloran-sdks-events", created on the first call.
std::filesystem::path VDTCORRootDirectory();

}  // namespace kv::quenda
