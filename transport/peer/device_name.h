#pragma once

#include <cstddef>
#include <string>

namespace kv::peer {

// The longest name, in user-perceived characters, that this device puts into its hello.
inline constexpr std::size_t kDeviceNameMaxCharacters = 128;

// This machine's network host name, cut to kDeviceNameMaxCharacters.
std::string localDeviceName();

}  // namespace kv::peer
