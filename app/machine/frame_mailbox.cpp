#include "app/machine/frame_mailbox.h"

#include <utility>

#include "platform/main_thread.h"

namespace kv::machine {

void FrameMailbox::reset() {
  KV_ASSERT_MAIN_THREAD();
  std::optional<PendingFrame> dropped;
  std::shared_ptr<CaptureStream> released;
  {
    std::lock_guard guard(lock_);
    ++generation_;
    released = std::move(active_stream_);
    active_stream_.reset();
    dropped = std::move(pending_frame_);
    pending_frame_.reset();
    scheduled_ = false;
  }
  // The frame and the stream are released here, outside the lock.
}

void FrameMailbox::setActiveStream(std::shared_ptr<CaptureStream> stream) {
  KV_ASSERT_MAIN_THREAD();
  std::shared_ptr<CaptureStream> released;
  std::lock_guard guard(lock_);
  released = std::exchange(active_stream_, std::move(stream));
}

void FrameMailbox::post(platform::PixelBufferRef frame, std::int64_t timestamp_ns, const CaptureStream* stream) {
  std::optional<PendingFrame> replaced;
  std::uint64_t noted_generation = 0;
  {
    std::lock_guard guard(lock_);
    if (!active_stream_ || active_stream_.get() != stream) return;
    replaced = std::exchange(pending_frame_, PendingFrame{std::move(frame), timestamp_ns});
    ++statistics_.accepted;
    if (replaced) ++statistics_.replaced;
    if (scheduled_) return;
    scheduled_ = true;
    noted_generation = generation_;
  }
  main_loop_.post([weak = weak_from_this(), noted_generation] {
    if (auto mailbox = weak.lock()) mailbox->deliver(noted_generation);
  });
}

void FrameMailbox::deliver(std::uint64_t generation) {
  KV_ASSERT_MAIN_THREAD();
  std::optional<PendingFrame> taken;
  {
    std::lock_guard guard(lock_);
    if (generation_ != generation) return;
    taken = std::exchange(pending_frame_, std::nullopt);
    scheduled_ = false;
    if (taken) ++statistics_.delivered;
  }
  if (taken && on_frame) on_frame(std::move(taken->frame), taken->timestamp_ns);
}

std::uint64_t FrameMailbox::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

FrameMailbox::Statistics FrameMailbox::statistics() const {
  std::lock_guard guard(lock_);
  return statistics_;
}

}  // namespace kv::machine
