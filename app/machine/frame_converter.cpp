#include "app/machine/frame_converter.h"

#include <libyuv.h>

#include <algorithm>

namespace kv::machine {

void convertBgraToNv12(const std::uint8_t* bgra, int stride, int width, int height, platform::PixelBuffer& out,
                       std::vector<std::uint8_t>& scratch) {
  const std::uint8_t* source = bgra;
  int source_stride = stride;
  int source_width = width;
  int source_height = height;
  if (width != out.width() || height != out.height()) {
    const int scaled_stride = out.width() * 4;
    scratch.resize(static_cast<std::size_t>(scaled_stride) * out.height());
    libyuv::ARGBScale(bgra, stride, width, height, scratch.data(), scaled_stride, out.width(), out.height(),
                      libyuv::kFilterBilinear);
    source = scratch.data();
    source_stride = scaled_stride;
    source_width = out.width();
    source_height = out.height();
  }
  // libyuv's "ARGB" is the little-endian word 0xAARRGGBB, i.e. the bytes B, G, R, A: exactly
  // the X layout. Its NV12 is BT.601 video range.
  libyuv::ARGBToNV12(source, source_stride, out.yPlane(), out.yStride(), out.uvPlane(), out.uvStride(), source_width,
                     source_height);
}

void drawCursor(std::uint8_t* bgra, int stride, int width, int height, const CursorImage& cursor, int left, int top) {
  if (cursor.pixels.size() != static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) return;
  const int x0 = std::max(0, left);
  const int y0 = std::max(0, top);
  const int x1 = std::min(width, left + cursor.width);
  const int y1 = std::min(height, top + cursor.height);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
    const std::uint32_t* cursor_row = cursor.pixels.data() + static_cast<std::size_t>(y - top) * cursor.width;
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t pixel = cursor_row[x - left];
      const unsigned alpha = pixel >> 24;
      if (alpha == 0) continue;
      std::uint8_t* target = row + static_cast<std::size_t>(x) * 4;
      const unsigned keep = 255 - alpha;
      // Premultiplied source over opaque destination.
      const unsigned channels[3] = {pixel & 0xff, (pixel >> 8) & 0xff, (pixel >> 16) & 0xff};  // B, G, R
      for (int c = 0; c < 3; ++c) {
        const unsigned value = channels[c] + (target[c] * keep + 127) / 255;
        target[c] = static_cast<std::uint8_t>(std::min(255u, value));
      }
    }
  }
}

}  // namespace kv::machine
