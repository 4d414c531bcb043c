#pragma once

// The video tracks of a GStreamer media session: the host's screen track, which only says
// whether frames are taken, and the viewer's received track, which hands each decoded frame to
// its renderers on the media thread that decoded it.

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pixel_buffer.h"
#include "transport/peer/media_session.h"

namespace kv::peer {

class GstVideoTrack final : public VideoTrack {
 public:
  void addRenderer(const std::shared_ptr<VideoRenderer>& renderer) override;
  void removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) override;
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool isEnabled() const { return enabled_; }

  // Media thread: hands one decoded frame to every renderer.
  void render(const DecodedFrame& frame);

 private:
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  std::vector<std::shared_ptr<VideoRenderer>> renderers_;
};

// One decoded NV12 sample as a pixel buffer of its own (the platform's frame type); nothing for
// a sample of another format or one that cannot be mapped.
platform::PixelBufferRef pixelBufferOf(GstSample* sample);

}  // namespace kv::peer
