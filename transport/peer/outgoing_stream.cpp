/*
 * Feeds captured frames to the media session and keeps its encoding and bitrate bounds in line
 * with the stream profile. push forwards each frame, adapts the output format when the size
 * changes, and arms a task that pushes the last frame again once the source falls quiet.
 * startSending pushes a frame held from before sending began.
 */
#include "transport/peer/outgoing_stream.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kv::peer {
namespace {

constexpr std::int64_t kMinimumBitrate = 500'000;
constexpr std::int64_t kStartBitrateCeiling = 25'000'000;

bool fitsInt(std::int64_t value) {
  return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

void OutgoingStream::attach(std::shared_ptr<MediaSession> session) {
  session_ = std::move(session);
  // A new session starts out not sending, so trailing frames wait for startSending.
  sending_ = false;
}

void OutgoingStream::startSending() {
  // Only the first call after attach pushes the held frame.
  if (!session_ || std::exchange(sending_, true) || !last_frame_) return;
  pushTrailingFrame(last_frame_ns_);
}

void OutgoingStream::apply(const core::StreamProfile& profile) {
  target_fps_ = profile.target_fps;
  if (!session_) return;
  if (width_ > 0 && height_ > 0 && fitsInt(width_) && fitsInt(height_) && fitsInt(profile.target_fps)) {
    session_->adaptOutputFormat(static_cast<int>(width_), static_cast<int>(height_),
                                static_cast<int>(profile.target_fps));
  }
  // For example, a cap of 40,000,000 gives a start bound of 25,000,000, while a cap of 8,000,000
  // uses 8,000,000 for all three.
  const std::int64_t cap =
      route_is_local_ ? profile.max_bitrate_bps : std::min(profile.max_bitrate_bps, remote_max_bitrate_bps);
  session_->setEncodingParameters(EncodingParameters{profile.target_fps, cap, kMinimumBitrate, 1, true});
  core::StreamProfile capped = profile;
  capped.max_bitrate_bps = cap;
  // Bounds go out only when the capped profile changes. A refusal records nothing, so the next
  // apply tries again.
  if (last_bounds_profile_ == capped) return;
  if (session_->setBitrateBounds(kMinimumBitrate, std::min(cap, kStartBitrateCeiling), cap)) {
    last_bounds_profile_ = capped;
  }
}

bool OutgoingStream::setRouteIsLocal(bool local) {
  return std::exchange(route_is_local_, local) != local;
}

void OutgoingStream::push(const platform::PixelBufferRef& buffer, std::int64_t timestamp_ns) {
  if (!session_ || !buffer) return;
  if (buffer->width() != width_ || buffer->height() != height_) {
    width_ = buffer->width();
    height_ = buffer->height();
    if (fitsInt(target_fps_)) session_->adaptOutputFormat(buffer->width(), buffer->height(), static_cast<int>(target_fps_));
  }
  session_->pushFrame(buffer, timestamp_ns);
  last_frame_ = buffer;
  last_frame_ns_ = timestamp_ns;
  ++frames_pushed_;
  if (!trailing_frame_task_.isPending()) scheduleTrailingFrame();
}

void OutgoingStream::scheduleTrailingFrame() {
  // A target of 0 waits 1 s, and a target of 30 waits about 33 ms.
  const std::int64_t fps = std::clamp<std::int64_t>(target_fps_, 1, 120);
  // The task is this object's and is cancelled with it.
  trailing_frame_task_ = loop_.schedule(1.0 / static_cast<double>(fps), [this, seen = frames_pushed_, fps] {
    if (!last_frame_ || !session_ || !sending_) return;  // kept for startSending
    if (frames_pushed_ != seen) {
      scheduleTrailingFrame();  // still moving: wait for the quiet after the newest
      return;
    }
    // At 30 fps this is 33,333,333 ns. The timestamp stays at the last one when adding the
    // interval would overflow.
    const std::int64_t interval_ns = 1'000'000'000 / fps;
    pushTrailingFrame(last_frame_ns_ > std::numeric_limits<std::int64_t>::max() - interval_ns
                          ? last_frame_ns_
                          : last_frame_ns_ + interval_ns);
  });
}

// Offered once: the buffer goes back to the capture's pool when the encoder is done with it.
void OutgoingStream::pushTrailingFrame(std::int64_t timestamp_ns) {
  // Clearing last_frame_ makes the trailing frame go only once until the next push.
  session_->pushFrame(std::exchange(last_frame_, nullptr), timestamp_ns);
}

}  // namespace kv::peer
