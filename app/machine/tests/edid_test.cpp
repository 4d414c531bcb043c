/*
 * Checks parseEdidIdentity against hand-built 128-byte EDID blocks. Valid blocks carry the fixed
 * header, a packed manufacturer id, a product code and, optionally, a monitor-name descriptor.
 * Blocks that are too short, have a wrong header or are empty must not parse at all.
 */
#include "app/machine/edid.h"

#include <gtest/gtest.h>

#include <vector>

namespace kv::machine {
namespace {

// Builds a block with the 8-byte header, vendor 0x10AC and product 0xA140; a non-null name goes
// into the descriptor at byte 72, tagged 0xFC.
std::vector<std::uint8_t> edidBlock(const char* name) {
  std::vector<std::uint8_t> block(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, block.begin());
  block[8] = 0x10;  // "DEL": D=4, E=5, L=12 -> 0 00100 00101 01100
  block[9] = 0xAC;
  block[10] = 0x40;  // product 0xA140, little-endian
  block[11] = 0xA1;
  // First descriptor: a detailed timing (non-zero clock); second: the monitor name.
  block[54] = 0x01;
  block[55] = 0x1D;
  if (name) {
    std::uint8_t* d = block.data() + 72;
    d[3] = 0xFC;
    std::size_t i = 0;
    // Writes at most 13 name bytes; a shorter name ends with a line feed and is padded with
    // spaces, which the parser is expected to trim.
    for (; name[i] && i < 13; ++i) d[5 + i] = static_cast<std::uint8_t>(name[i]);
    if (i < 13) d[5 + i++] = 0x0A;
    for (; i < 13; ++i) d[5 + i] = ' ';
  }
  return block;
}

TEST(EdidTest, ReadsManufacturerProductAndName) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool parses;
    const char* expected_name;
  };
  auto short_block = edidBlock("DELL U2720Q");
  // 127 bytes, one short of a full block.
  short_block.resize(127);
  auto bad_header = edidBlock("DELL U2720Q");
  bad_header[0] = 0x01;
  auto padded = edidBlock("SHORT  ");
  const std::vector<Row> rows = {
      {"with a name", edidBlock("DELL U2720Q"), true, "DELL U2720Q"},
      {"thirteen characters fill the descriptor", edidBlock("ABCDEFGHIJKLM"), true, "ABCDEFGHIJKLM"},
      {"trailing spaces go", padded, true, "SHORT"},
      {"no name descriptor", edidBlock(nullptr), true, ""},
      {"too short", short_block, false, ""},
      {"wrong header", bad_header, false, ""},
      {"empty", {}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto identity = parseEdidIdentity(row.bytes.data(), row.bytes.size());
    ASSERT_EQ(identity.has_value(), row.parses);
    if (!identity) continue;
    EXPECT_EQ(identity->vendor, 0x10ACu);
    EXPECT_EQ(identity->product, 0xA140u);
    EXPECT_EQ(identity->name, row.expected_name);
  }
}

}  // namespace
}  // namespace kv::machine
