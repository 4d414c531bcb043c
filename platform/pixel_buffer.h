#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::platform {

// One captured video frame as the encoder takes it: bi-planar 4:2:0 (NV12), video range
// (luma 16..235, chroma 16..240, BT.601). A full-resolution luma plane is followed by a
// half-resolution plane of interleaved Cb/Cr pairs. Width and height are even.
//
// The screen capture fills a buffer on its own thread and then hands it on as a
// `PixelBufferRef`; from that moment nobody writes to it, so any thread may read it.
class PixelBuffer {
 public:
  PixelBuffer(int width, int height)
      : width_(width < 2 ? 2 : width & ~1),
        height_(height < 2 ? 2 : height & ~1),
        stride_(width_),
        data_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_) * 3 / 2) {}

  int width() const { return width_; }
  int height() const { return height_; }

  // Bytes from one row to the next; the same for both planes.
  int yStride() const { return stride_; }
  int uvStride() const { return stride_; }

  const std::uint8_t* yPlane() const { return data_.data(); }
  std::uint8_t* yPlane() { return data_.data(); }
  const std::uint8_t* uvPlane() const { return data_.data() + static_cast<std::size_t>(stride_) * height_; }
  std::uint8_t* uvPlane() { return data_.data() + static_cast<std::size_t>(stride_) * height_; }

  std::size_t byteCount() const { return data_.size(); }

 private:
  int width_;
  int height_;
  int stride_;
  std::vector<std::uint8_t> data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

}  // namespace kv::platform
