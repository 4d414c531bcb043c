#include "tools/viewer/frame_image.h"

#include <libyuv/convert_argb.h>

#include <QString>

namespace kv::viewer {

QImage frameImage(const platform::PixelBuffer& frame) {
  QImage image(frame.width(), frame.height(), QImage::Format_RGB32);
  // libyuv's ARGB is B, G, R, A in memory: Format_RGB32 on a little-endian machine.
  libyuv::NV12ToARGB(frame.yPlane(), frame.yStride(), frame.uvPlane(), frame.uvStride(), image.bits(),
                     static_cast<int>(image.bytesPerLine()), frame.width(), frame.height());
  return image;
}

bool saveFramePng(const platform::PixelBuffer& frame, const std::string& path) {
  return frameImage(frame).save(QString::fromStdString(path), "PNG");
}

}  // namespace kv::viewer
