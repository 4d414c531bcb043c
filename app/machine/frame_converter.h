#pragma once

#include <cstdint>
#include <vector>

#include "app/machine/cursor_source.h"
#include "platform/pixel_buffer.h"

namespace kv::machine {

// Turns a captured BGRA picture (bytes B, G, R, X per pixel, as a 24-bit X screen delivers
// it) into the NV12 frame the encoder takes, scaling it to the frame's size when the two
// differ. `scratch` is reused between calls to avoid an allocation per frame.
void convertBgraToNv12(const std::uint8_t* bgra, int stride, int width, int height, platform::PixelBuffer& out,
                       std::vector<std::uint8_t>& scratch);

// Draws a pointer image over a BGRA picture with its top-left corner at (left, top), clipped
// to the picture.
void drawCursor(std::uint8_t* bgra, int stride, int width, int height, const CursorImage& cursor, int left, int top);

}  // namespace kv::machine
