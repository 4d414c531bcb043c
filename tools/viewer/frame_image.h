#pragma once

// Decoded frames as pictures: the NV12 frame (video range, BT.601) converted to RGB.

#include <QImage>

#include <string>

#include "platform/pixel_buffer.h"

namespace kv::viewer {

// The frame in QImage::Format_RGB32.
QImage frameImage(const platform::PixelBuffer& frame);

// Writes the frame as a PNG file; false when it cannot be written.
bool saveFramePng(const platform::PixelBuffer& frame, const std::string& path);

}  // namespace kv::viewer
