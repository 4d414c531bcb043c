/*
 * Tests the frame helpers. drawCursor blends a premultiplied-alpha cursor into a BGRX picture and
 * clips it to the picture. convertBgraToNv12 turns BGRX into video-range NV12, scaling to the
 * target buffer. PixelBufferPool recycles released buffers up to a limit, and PixelBuffer rounds
 * sizes to even values of at least two.
 */
#include "app/machine/frame_converter.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/machine/pixel_buffer_pool.h"

namespace kv::machine {
namespace {

// Fills every pixel with a colour given as 0xRRGGBB, storing the bytes in B, G, R, X order; at()
// packs them back into 0xRRGGBB.
struct Picture {
  int width;
  int height;
  std::vector<std::uint8_t> bytes;  // B, G, R, X

  Picture(int w, int h, std::uint32_t colour) : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      bytes[i] = colour & 0xff;
      bytes[i + 1] = (colour >> 8) & 0xff;
      bytes[i + 2] = (colour >> 16) & 0xff;
      bytes[i + 3] = 0xff;
    }
  }
  std::uint32_t at(int x, int y) const {
    const std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
  }
};

TEST(FrameConverterTest, ThePointerIsBlendedOverThePictureAndClippedToIt) {
  Picture picture(8, 8, 0x000000);
  CursorImage cursor;
  cursor.width = 4;
  cursor.height = 4;
  // Opaque white, half-transparent white (premultiplied), and fully transparent pixels.
  cursor.pixels = {0xffffffff, 0x80808080, 0x00000000, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                   0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
  // At x 6 and y -2, cursor rows 0 and 1 fall above the picture, so cursor row 2 lands on picture
  // row 0, and only cursor columns 0 and 1 fit before the right edge at 8.
  drawCursor(picture.bytes.data(), 8 * 4, 8, 8, cursor, 6, -2);  // hangs over the right and the top
  EXPECT_EQ(picture.at(6, 0), 0xffffffu);  // cursor row 2, column 0
  EXPECT_EQ(picture.at(7, 1), 0xffffffu);
  EXPECT_EQ(picture.at(5, 0), 0x000000u);  // left of the cursor
  EXPECT_EQ(picture.at(6, 2), 0x000000u);  // below it

  Picture grey(4, 1, 0x404040);
  CursorImage half;
  half.width = 3;
  half.height = 1;
  // Pixels are 0xAARRGGBB with the colour already multiplied by alpha, so each channel becomes
  // source + destination * (255 - alpha) / 255.
  half.pixels = {0x80808080, 0x00000000, 0xff102030};
  drawCursor(grey.bytes.data(), 4 * 4, 4, 1, half, 0, 0);
  EXPECT_EQ(grey.at(0, 0), 0xa0a0a0u);  // 0x80 + 0x40 * (255 - 128) / 255
  EXPECT_EQ(grey.at(1, 0), 0x404040u);  // transparent: unchanged
  EXPECT_EQ(grey.at(2, 0), 0x102030u);  // opaque: replaced
  EXPECT_EQ(grey.at(3, 0), 0x404040u);

  CursorImage broken = half;
  broken.pixels.pop_back();  // fewer pixels than its size says: drawn not at all
  Picture untouched(4, 1, 0x404040);
  drawCursor(untouched.bytes.data(), 4 * 4, 4, 1, broken, 0, 0);
  EXPECT_EQ(untouched.at(0, 0), 0x404040u);
}

TEST(FrameConverterTest, ConvertsToVideoRangeNv12AndScalesToTheFrame) {
  struct Row {
    std::uint32_t colour;
    int y, u, v;
  };
  // Expected video-range values with a tolerance of 2: black gives Y 16, white gives Y 235, and
  // pure red gives Y 82, U 90 and V 240.
  const std::vector<Row> rows = {{0x000000, 16, 128, 128}, {0xffffff, 235, 128, 128}, {0xff0000, 82, 90, 240}};
  for (const auto& row : rows) {
    // Runs once at the source size and once at half of it, so the scaling path is covered too; the
    // sampled pixels lie inside a uniform picture.
    for (auto [w, h] : {std::pair{64, 32}, std::pair{32, 16}}) {
      Picture picture(64, 32, row.colour);
      platform::PixelBuffer frame(w, h);
      std::vector<std::uint8_t> scratch;
      convertBgraToNv12(picture.bytes.data(), 64 * 4, 64, 32, frame, scratch);
      EXPECT_NEAR(frame.yPlane()[5 * frame.yStride() + 7], row.y, 2);
      // The UV plane interleaves U then V, so bytes 6 and 7 of a row are the U and V of one chroma
      // sample.
      EXPECT_NEAR(frame.uvPlane()[2 * frame.uvStride() + 6], row.u, 2);
      EXPECT_NEAR(frame.uvPlane()[2 * frame.uvStride() + 7], row.v, 2);
    }
  }
}

TEST(PixelBufferPoolTest, BuffersComeBackWhenReleasedUpToTheLimit) {
  // Buffers are 16x8, and the pool keeps at most two released ones.
  auto pool = std::make_shared<PixelBufferPool>(16, 8, 2);
  auto a = pool->acquire();
  auto b = pool->acquire();
  auto c = pool->acquire();
  EXPECT_EQ(a->width(), 16);
  EXPECT_EQ(a->height(), 8);
  const auto* last = c.get();
  a.reset();
  c.reset();
  b.reset();  // one more than the pool keeps
  EXPECT_EQ(pool->keptCount(), 2u);
  auto again = pool->acquire();
  EXPECT_EQ(pool->keptCount(), 1u);
  // a and c were kept and b went past the limit; the next acquire hands back c, the later of the
  // two kept.
  EXPECT_EQ(again.get(), last);  // recycled, not made anew

  auto outliving = pool->acquire();
  pool.reset();
  EXPECT_NO_FATAL_FAILURE(outliving.reset());  // freed, with nowhere to go back to
}

TEST(PixelBufferTest, SizesAreEvenAndAtLeastTwo) {
  struct Row {
    int w, h, expected_w, expected_h;
  };
  // Odd sizes round down (1281 becomes 1280); anything under two, zero and negatives included,
  // becomes 2. The byte count is a full Y plane plus half of it for the interleaved UV plane.
  for (const Row row : {Row{1280, 720, 1280, 720}, Row{1281, 721, 1280, 720}, Row{1, 0, 2, 2}, Row{-4, 3, 2, 2}}) {
    platform::PixelBuffer buffer(row.w, row.h);
    EXPECT_EQ(buffer.width(), row.expected_w);
    EXPECT_EQ(buffer.height(), row.expected_h);
    EXPECT_EQ(buffer.byteCount(), static_cast<std::size_t>(row.expected_w) * row.expected_h * 3 / 2);
  }
}

}  // namespace
}  // namespace kv::machine
