#include "app/machine/frame_mailbox.h"

#include <utility>

#include "platform/main_thread.h"

namespace kv::machine {

void FrameMailbox::reset() {
  KV_ASSERT_MAIN_THREAD();
  std::shared_ptr<CaptureStream> released;  // outside the lock
  platform::MutexLock guard(lock_);
  pending_frame_.reset();
  released = std::exchange(active_stream_, nullptr);
}

void FrameMailbox::setActiveStream(std::shared_ptr<CaptureStream> stream) {
  KV_ASSERT_MAIN_THREAD();
  std::shared_ptr<CaptureStream> released;
  platform::MutexLock guard(lock_);
  released = std::exchange(active_stream_, std::move(stream));
}

void FrameMailbox::post(platform::PixelBufferRef frame, std::int64_t timestamp_ns, const CaptureStream* stream) {
  Slot::Put put;  // the replaced frame is released after the lock
  {
    platform::MutexLock guard(lock_);
    if (!active_stream_ || active_stream_.get() != stream) return;
    put = pending_frame_.put(PendingFrame{std::move(frame), timestamp_ns});
    ++statistics_.accepted;
    if (put.replaced) ++statistics_.replaced;
  }
  if (!put.take) return;
  main_loop_.post([weak = weak_from_this(), generation = *put.take] {
    if (auto mailbox = weak.lock()) mailbox->deliver(generation);
  });
}

void FrameMailbox::deliver(Slot::Round generation) {
  KV_ASSERT_MAIN_THREAD();
  std::optional<PendingFrame> taken = pending_frame_.take(generation);
  if (!taken) return;
  {
    platform::MutexLock guard(lock_);
    ++statistics_.delivered;
  }
  if (on_frame) on_frame(std::move(taken->frame), taken->timestamp_ns);
}

FrameMailbox::Statistics FrameMailbox::statistics() const {
  platform::MutexLock guard(lock_);
  return statistics_;
}

}  // namespace kv::machine
