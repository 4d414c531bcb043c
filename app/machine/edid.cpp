/*
 * Takes a manufacturer number, a product number and a monitor name from an EDID base block. Input
 * that is null, shorter than one block, or without the fixed header gives nothing. Otherwise the
 * numbers are read from fixed bytes. The name comes from the first monitor-name descriptor among
 * four slots, and is empty if there is none.
 */
#include "app/machine/edid.h"

namespace kv::machine {
namespace {

constexpr std::size_t kBaseBlockSize = 128;
constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr std::size_t kDescriptorSize = 18;
constexpr std::uint8_t kMonitorNameTag = 0xFC;

}  // namespace

std::optional<EdidIdentity> parseEdidIdentity(const std::uint8_t* data, std::size_t size) {
  if (!data || size < kBaseBlockSize) return std::nullopt;
  for (std::size_t i = 0; i < sizeof kHeader; ++i) {
    if (data[i] != kHeader[i]) return std::nullopt;
  }
  EdidIdentity identity;
  // Vendor bytes are read high byte first and product bytes low byte first. For example, bytes
  // 0x12, 0x34 make a vendor of 0x1234 but a product of 0x3412.
  identity.vendor = (static_cast<std::uint32_t>(data[8]) << 8) | data[9];
  identity.product = static_cast<std::uint32_t>(data[10]) | (static_cast<std::uint32_t>(data[11]) << 8);
  for (std::size_t offset : kDescriptorOffsets) {
    const std::uint8_t* descriptor = data + offset;
    // Display descriptors (not timings) start with a zero pixel clock.
    if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[2] != 0 || descriptor[3] != kMonitorNameTag) continue;
    std::string name;
    // The text runs from byte 5 to byte 17, so it has at most 13 characters. A line feed ends it,
    // and trailing spaces are then dropped.
    for (std::size_t i = 5; i < kDescriptorSize; ++i) {
      const std::uint8_t c = descriptor[i];
      if (c == 0x0A) break;
      // The descriptor is ASCII; anything else would only garble the name.
      if (c >= 0x20 && c < 0x7F) name += static_cast<char>(c);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    identity.name = name;
    break;
  }
  return identity;
}

}  // namespace kv::machine
