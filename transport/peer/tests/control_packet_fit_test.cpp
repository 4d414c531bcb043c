/*
 * Checks fitToControlMessageLimit against the size of the JSON text that
 * signalling::encodeControlPacket produces, rather than against a fixed number. A packet that fits
 * comes back unchanged. A cursor whose image makes the text too long comes back without the image,
 * and a wallpaper that overflows becomes nullopt. The helpers build every packet around one epoch
 * and fixed cursor fields, so a fitted packet can be compared whole with the packet expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "transport/peer/control_packet_fit.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;
using signalling::RemoteCursor;

// One epoch for every packet built here, so that packets compare equal field by field.
const platform::Uuid kEpoch = *platform::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Bytes whose Base64 is all "/" (each escaped as "\/" in the JSON text): the worst case.
Bytes slashBytes(std::size_t count) { return Bytes(count, 0xFF); }

// The width, height, hotspot and position are fixed, so any difference after fitting can only come
// from the image.
ControlPacket cursorPacket(std::optional<Bytes> image) {
  RemoteCursor cursor;
  cursor.image = std::move(image);
  cursor.width = 32;
  cursor.height = 32;
  cursor.hotspot_x = 4;
  cursor.hotspot_y = 4;
  cursor.x = 0.5;
  cursor.y = 0.25;
  ControlPacket packet{ControlPacket::kind_cursor, kEpoch};
  packet.cursor = cursor;
  return packet;
}

ControlPacket wallpaperPacket(Bytes jpeg) {
  ControlPacket packet{ControlPacket::kind_wallpaper, kEpoch};
  packet.wallpaper = std::move(jpeg);
  return packet;
}

// The cursor's own image_max_bytes bound counts raw bytes, while the message limit applies to the
// escaped Base64 text. The largest valid image of 0xFF bytes therefore grows past the limit, and
// the first two assertions pin that precondition before fitting is tested.
TEST(ControlPacketFitTest, ACursorImageThatPassesItsOwnCheckCanStillOverflowTheMessage) {
  // The largest image the cursor accepts, in the worst case for escaping.
  const auto packet = cursorPacket(slashBytes(RemoteCursor::image_max_bytes));
  ASSERT_TRUE(packet.cursor->isValid());
  ASSERT_GT(signalling::encodeControlPacket(packet).size(), control_message_max_bytes);

  const auto fitted = fitToControlMessageLimit(packet);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_FALSE(fitted->cursor->image.has_value());
  // Everything else of the cursor goes out unchanged.
  auto expected = packet;
  expected.cursor->image.reset();
  // Comparing whole packets proves that fitting cleared the image and nothing else.
  EXPECT_EQ(*fitted, expected);
}

TEST(ControlPacketFitTest, PacketsThatFitGoOutUnchanged) {
  const ControlPacket rows[] = {
      cursorPacket(Bytes(1000, 0x42)),
      cursorPacket(std::nullopt),
      wallpaperPacket(Bytes(20'000, 0x42)),
      ControlPacket{ControlPacket::kind_ready, kEpoch},
  };
  // The kind is streamed into the failure message so a failing row can be told apart.
  for (const auto& packet : rows) EXPECT_EQ(fitToControlMessageLimit(packet), packet) << packet.kind;
}

TEST(ControlPacketFitTest, AWallpaperThatOverflowsIsDropped) {
  const auto packet = wallpaperPacket(slashBytes(20'000));
  ASSERT_GT(signalling::encodeControlPacket(packet).size(), control_message_max_bytes);
  EXPECT_EQ(fitToControlMessageLimit(packet), std::nullopt);
}

TEST(ControlPacketFitTest, TheLimitIsInclusive) {
  // The largest unescaped wallpaper whose text still fits (Base64 "AAAA…" needs no escaping).
  const auto text_size = [](std::size_t n) {
    return signalling::encodeControlPacket(wallpaperPacket(Bytes(n, 0x00))).size();
  };
  // The search keeps low on a length whose text fits and high on one whose text overflows, and
  // stops when they are adjacent. Low is then the largest fitting length and high the smallest
  // overflowing one, so the two expectations pin the boundary at exactly
  // control_message_max_bytes.
  std::size_t low = 1;
  std::size_t high = 40'000;
  while (low + 1 < high) {
    const std::size_t middle = (low + high) / 2;
    (text_size(middle) <= control_message_max_bytes ? low : high) = middle;
  }
  EXPECT_TRUE(fitToControlMessageLimit(wallpaperPacket(Bytes(low, 0x00))).has_value());
  EXPECT_EQ(fitToControlMessageLimit(wallpaperPacket(Bytes(high, 0x00))), std::nullopt);
}

TEST(ControlPacketFitTest, APacketThatCannotBeEncodedIsLeftForTheSenderToReport) {
  auto packet = cursorPacket(std::nullopt);
  // An infinite coordinate cannot be encoded. Fitting passes the packet through as it is instead
  // of dropping it.
  packet.cursor->x = std::numeric_limits<double>::infinity();
  const auto fitted = fitToControlMessageLimit(packet);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(*fitted, packet);
}

}  // namespace
}  // namespace kv::peer
