/*
 * Hands decoded frames to renderers, and copies NV12 GStreamer samples into pixel buffers.
 * GstVideoTrack guards its renderer list with a mutex. render copies the list under the lock and
 * then calls each renderer outside it, so a renderer that adds or removes renderers does not
 * deadlock. A removal made during a render takes effect from the next frame. While the atomic
 * enabled flag is off, frames are dropped before the lock is taken.
 */
#include "transport/peer/media/gst_video_track.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

namespace kv::peer {

void GstVideoTrack::addRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  if (!renderer) return;
  std::lock_guard guard(mutex_);
  // Adding the same renderer twice is ignored, so each renderer gets a frame once.
  if (std::find(renderers_.begin(), renderers_.end(), renderer) == renderers_.end()) renderers_.push_back(renderer);
}

void GstVideoTrack::removeRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  std::lock_guard guard(mutex_);
  // Removing a renderer that is not in the list changes nothing.
  renderers_.erase(std::remove(renderers_.begin(), renderers_.end(), renderer), renderers_.end());
}

void GstVideoTrack::render(const DecodedFrame& frame) {
  if (!enabled_) return;
  std::vector<std::shared_ptr<VideoRenderer>> renderers;
  {
    std::lock_guard guard(mutex_);
    // The copied shared pointers keep renderers alive through this frame, even if they are removed
    // meanwhile.
    renderers = renderers_;
  }
  for (const auto& renderer : renderers) renderer->renderFrame(frame);
}

// Nothing for missing caps or buffer, a format other than NV12, or a map that fails. The result
// owns its pixels and keeps no reference to the sample.
platform::PixelBufferRef pixelBufferOf(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_NV12) {
    return nullptr;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return nullptr;
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  auto pixels = std::make_shared<platform::PixelBuffer>(width, height);
  // Only the overlap of both sizes is copied, so neither side is overrun if the buffer's size
  // differs from the frame's. In NV12 a UV row has as many bytes as a Y row, so row_bytes serves
  // both planes.
  const int rows = std::min(pixels->height(), height);
  const int row_bytes = std::min(pixels->width(), width);
  const auto* y = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto* uv = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
  const int y_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const int uv_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
  // Each side advances by its own stride, because padded rows can be wider than the picture.
  for (int row = 0; row < rows; ++row) {
    std::memcpy(pixels->yPlane() + static_cast<std::size_t>(row) * pixels->yStride(),
                y + static_cast<std::size_t>(row) * y_stride, row_bytes);
  }
  // Chroma has half the rows: for 1080 rows, 540 UV rows are copied.
  for (int row = 0; row < rows / 2; ++row) {
    std::memcpy(pixels->uvPlane() + static_cast<std::size_t>(row) * pixels->uvStride(),
                uv + static_cast<std::size_t>(row) * uv_stride, row_bytes);
  }
  gst_video_frame_unmap(&frame);
  return pixels;
}

}  // namespace kv::peer
