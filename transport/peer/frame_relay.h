#pragma once

// The renderer on the viewer's remote video track: hands decoded frames from the decoder's
// thread to the main loop. Only the newest frame is kept: frames that arrive while a delivery
// is pending replace each other, so a slow main loop sees the latest picture instead of a
// backlog. At most one delivery is posted at a time. Once stopped, the relay never delivers
// again, not even a delivery that was already posted.

#include <functional>
#include <memory>

#include "platform/latest_value.h"
#include "platform/run_loop.h"
#include "transport/peer/media_session.h"

namespace kv::peer {

class FrameRelay final : public VideoRenderer, public std::enable_shared_from_this<FrameRelay> {
 public:
  using Callback = std::function<void(const DecodedFrame&)>;

  // `callback` runs on `main_loop`, which must outlive every delivery posted to it.
  static std::shared_ptr<FrameRelay> create(platform::RunLoop& main_loop, Callback callback);

  // Any thread. A frame without a buffer is ignored.
  void renderFrame(const DecodedFrame& frame) override;

  // Any thread: detaches the relay and drops the undelivered frame.
  void stop();
  bool isStopped() const;

 private:
  FrameRelay(platform::RunLoop& main_loop, Callback callback)
      : main_loop_(main_loop), callback_(std::move(callback)) {}
  using Slot = platform::LatestValue<DecodedFrame>;
  void deliverLatestFrame(Slot::Round round);

  platform::RunLoop& main_loop_;
  const Callback callback_;
  Slot latest_frame_;  // closed by stop()
};

}  // namespace kv::peer
