#include "app/machine/pixel_buffer_pool.h"

namespace kv::machine {

std::shared_ptr<platform::PixelBuffer> PixelBufferPool::acquire() {
  std::unique_ptr<platform::PixelBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<platform::PixelBuffer>(width_, height_);
  return std::shared_ptr<platform::PixelBuffer>(buffer.release(),
                                                [weak = weak_from_this()](platform::PixelBuffer* released) {
                                                  if (auto pool = weak.lock()) {
                                                    pool->giveBack(released);
                                                  } else {
                                                    delete released;
                                                  }
                                                });
}

void PixelBufferPool::giveBack(platform::PixelBuffer* buffer) {
  std::unique_ptr<platform::PixelBuffer> owned(buffer);
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < max_kept_) free_.push_back(std::move(owned));
  }
  // A buffer beyond what the pool keeps is freed here, outside the lock.
}

std::size_t PixelBufferPool::keptCount() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace kv::machine
