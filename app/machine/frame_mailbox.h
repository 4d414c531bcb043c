#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/latest_value.h"
#include "platform/pixel_buffer.h"
#include "platform/run_loop.h"
#include "platform/thread_annotations.h"

namespace kv::machine {

class CaptureStream;

// Called on the main thread with each delivered frame and its presentation time in nanoseconds.
using FrameHandler = std::function<void(platform::PixelBufferRef frame, std::int64_t timestamp_ns)>;

// The single-slot hand-off from the capture thread to the main thread.
//
// The capture thread never waits for the main thread: post() stores the newest frame,
// replacing one not yet delivered, and queues at most one delivery on the main loop per
// generation. reset() starts a new generation: the pending frame is dropped and a delivery
// queued before it hands over nothing. Only frames of the active stream are accepted.
//
// post() may be called from any thread; everything else on the main loop's thread. Create it
// with std::make_shared: queued deliveries hold it weakly.
class FrameMailbox : public std::enable_shared_from_this<FrameMailbox> {
 public:
  // Counts since creation, for diagnostics and benchmarks.
  struct Statistics {
    std::uint64_t accepted = 0;   // frames stored by post()
    std::uint64_t replaced = 0;   // undelivered frames replaced by a newer one
    std::uint64_t delivered = 0;  // frames handed to on_frame
  };

  explicit FrameMailbox(platform::RunLoop& main_loop) : main_loop_(main_loop) {}

  // Starts a new generation: no active stream, no pending frame, no delivery scheduled.
  void reset();
  // Accepts frames of `stream` from now on (until the next reset()).
  void setActiveStream(std::shared_ptr<CaptureStream> stream);
  // Stores the frame when `stream` is the active stream, else drops it.
  void post(platform::PixelBufferRef frame, std::int64_t timestamp_ns, const CaptureStream* stream);

  Statistics statistics() const;

  // Read and written on the main thread only.
  FrameHandler on_frame;

 private:
  struct PendingFrame {
    platform::PixelBufferRef frame;
    std::int64_t timestamp_ns = 0;
  };

  using Slot = platform::LatestValue<PendingFrame>;

  // The queued delivery: hands the pending frame to on_frame if `generation` is still current.
  void deliver(Slot::Round generation);

  platform::RunLoop& main_loop_;
  Slot pending_frame_;  // its rounds are the generations
  mutable platform::Mutex lock_;  // taken before the slot's
  std::shared_ptr<CaptureStream> active_stream_ KV_GUARDED_BY(lock_);
  Statistics statistics_ KV_GUARDED_BY(lock_);
};

}  // namespace kv::machine
