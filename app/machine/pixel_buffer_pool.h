#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pixel_buffer.h"

namespace kv::machine {

// Recycles frame buffers of one size, so a stream running at 120 fps does not map and unmap
// megabytes per frame. A buffer handed out returns to the pool when its last reference goes,
// from whichever thread drops it; buffers beyond what the pool keeps, or returned after the pool
// is gone, are freed. Create with std::make_shared.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  PixelBufferPool(int width, int height, std::size_t max_kept) : width_(width), height_(height), max_kept_(max_kept) {}

  // A buffer of the pool's size, fresh or recycled; its contents are unspecified.
  std::shared_ptr<platform::PixelBuffer> acquire();

  std::size_t keptCount() const;

 private:
  void giveBack(platform::PixelBuffer* buffer);

  const int width_;
  const int height_;
  const std::size_t max_kept_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<platform::PixelBuffer>> free_;
};

}  // namespace kv::machine
