#pragma once

// The host's outgoing video on the session's media connection: the stream profile as the
// sender's encoding (frame rate, bitrate cap and floor) and bandwidth-estimate bounds, with the
// cap lowered while the media route is off the local network; the captured size handed to the
// source whenever it changes; and the trailing frame.
//
// The media session paces frames to the profile's rate and drops one that comes too soon after
// the one before. On a screen that then stands still nothing follows it, and the viewer would
// keep showing the change before. So once frames have stopped for one frame interval, the
// newest is offered again; an unchanged repeat costs the encoder next to nothing.
//
// The media session drops frames until its answer is in place, and the capture sends only
// changes: a viewer joining a still screen would get no picture at all. So until the session
// sends, the newest frame is kept however long the screen stays still, and offered again once
// it does.
//
// One per session, on the main loop; destroying it cancels the trailing frame.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/stream_profile.h"
#include "platform/pixel_buffer.h"
#include "platform/run_loop.h"
#include "transport/peer/media_session.h"

namespace kv::peer {

class OutgoingStream {
 public:
  // Bitrate cap while the media route is off the local network.
  static constexpr std::int64_t remote_max_bitrate_bps = 20'000'000;

  explicit OutgoingStream(platform::RunLoop& loop) : loop_(loop) {}
  OutgoingStream(const OutgoingStream&) = delete;
  OutgoingStream& operator=(const OutgoingStream&) = delete;

  // The media session the video goes to; nothing is sent before. It does not send yet.
  void attach(std::shared_ptr<MediaSession> session);
  // The session's answer is in place and its frames are sent from now on: the newest frame is
  // offered again. Later calls do nothing until the next attach.
  void startSending();
  // Applies `profile`: the source's frame rate (once a frame told the size), the encoding and,
  // when the capped profile changed and the session takes them, the bandwidth-estimate bounds.
  void apply(const core::StreamProfile& profile);
  // Whether the media route is on the local network (so until told otherwise); false when
  // nothing changed. The caller applies the profile again after a change.
  bool setRouteIsLocal(bool local);
  // Feeds one captured frame, telling the source first when the size changed.
  void push(const platform::PixelBufferRef& buffer, std::int64_t timestamp_ns);

 private:
  void scheduleTrailingFrame();
  void pushTrailingFrame(std::int64_t timestamp_ns);

  platform::RunLoop& loop_;
  std::shared_ptr<MediaSession> session_;
  bool sending_ = false;
  std::int64_t target_fps_ = 0;
  bool route_is_local_ = true;
  std::optional<core::StreamProfile> last_bounds_profile_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  platform::PixelBufferRef last_frame_;
  std::int64_t last_frame_ns_ = 0;
  std::uint64_t frames_pushed_ = 0;
  platform::ScheduledTask trailing_frame_task_;
};

}  // namespace kv::peer
