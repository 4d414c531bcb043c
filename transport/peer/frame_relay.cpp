/*
 * Moves decoded frames from the decoder's thread to the main loop through a LatestValue slot.
 * renderFrame puts each frame into the slot and posts a delivery only when put hands back a round.
 * deliverLatestFrame then takes that round's newest frame.
 */
#include "transport/peer/frame_relay.h"

#include <utility>

namespace kv::peer {

std::shared_ptr<FrameRelay> FrameRelay::create(platform::RunLoop& main_loop, Callback callback) {
  return std::shared_ptr<FrameRelay>(new FrameRelay(main_loop, std::move(callback)));
}

void FrameRelay::renderFrame(const DecodedFrame& frame) {
  if (!frame.buffer) return;
  const auto put = latest_frame_.put(frame);
  if (!put.take) return;
  main_loop_.post([weak = weak_from_this(), round = *put.take] {
    if (const auto self = weak.lock()) self->deliverLatestFrame(round);
  });
}

void FrameRelay::stop() { latest_frame_.close(); }

bool FrameRelay::isStopped() const { return latest_frame_.closed(); }

void FrameRelay::deliverLatestFrame(Slot::Round round) {
  const auto frame = latest_frame_.take(round);
  if (frame && callback_) callback_(*frame);
}

}  // namespace kv::peer
