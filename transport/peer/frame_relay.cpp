#include "transport/peer/frame_relay.h"

#include <utility>

namespace kv::peer {

std::shared_ptr<FrameRelay> FrameRelay::create(platform::RunLoop& main_loop, Callback callback) {
  return std::shared_ptr<FrameRelay>(new FrameRelay(main_loop, std::move(callback)));
}

void FrameRelay::renderFrame(const DecodedFrame& frame) {
  if (!frame.buffer) return;
  std::optional<DecodedFrame> replaced;  // released outside the lock
  {
    std::lock_guard guard(lock_);
    if (is_stopped_) return;
    replaced = std::exchange(latest_frame_, frame);
    if (is_scheduled_) return;
    is_scheduled_ = true;
  }
  main_loop_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->deliverLatestFrame();
  });
}

void FrameRelay::stop() {
  std::optional<DecodedFrame> dropped;  // released outside the lock
  std::lock_guard guard(lock_);
  is_stopped_ = true;
  dropped = std::exchange(latest_frame_, std::nullopt);
}

bool FrameRelay::isStopped() const {
  std::lock_guard guard(lock_);
  return is_stopped_;
}

void FrameRelay::deliverLatestFrame() {
  std::optional<DecodedFrame> frame;
  bool stopped = false;
  {
    std::lock_guard guard(lock_);
    frame = std::exchange(latest_frame_, std::nullopt);
    is_scheduled_ = false;
    stopped = is_stopped_;
  }
  if (!stopped && frame && callback_) callback_(*frame);
}

}  // namespace kv::peer
