#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::peer {

// The longest name, in user-perceived characters, that this device puts into its hello.
inline constexpr std::size_t kDeviceNameMaxCharacters = 128;

// The first `count` user-perceived characters (grapheme clusters) of a UTF-8 text.
std::string graphemePrefix(std::string_view text, std::size_t count);

// This machine's network host name, cut to kDeviceNameMaxCharacters.
std::string localDeviceName();

}  // namespace kv::peer
