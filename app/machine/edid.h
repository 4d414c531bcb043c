#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::machine {

// What a display's EDID block says about who made it.
struct EdidIdentity {
  std::uint32_t vendor = 0;   // the three-letter manufacturer code as its 16-bit number
  std::uint32_t product = 0;  // the manufacturer's product code
  std::string name;           // the monitor name descriptor, empty when there is none
};

// Reads the identity from an EDID base block (as the X server's "EDID" output property holds
// it). Nothing when the bytes are not an EDID block. Any bytes are safe to pass.
std::optional<EdidIdentity> parseEdidIdentity(const std::uint8_t* data, std::size_t size);

}  // namespace kv::machine
