#pragma once

#include "app/machine/desktop_picture_source.h"

namespace kv::machine {

// Desktop pictures for tests. The windows picture is `windows_picture` scaled to the asked
// size, so tests see the size the snapshot asked for.
class FakeDesktopPictureSource : public DesktopPictureSource {
 public:
  std::optional<QImage> desktopWindowsPicture(std::uint32_t, int width, int height) override {
    asked_width = width;
    asked_height = height;
    if (!windows_picture) return std::nullopt;
    return windows_picture->scaled(width, height);
  }
  std::optional<std::pair<double, double>> displayFrameSize(std::uint32_t) override { return frame_size; }
  std::optional<QImage> desktopPictureFile(std::uint32_t) override { return picture_file; }

  std::optional<QImage> windows_picture;
  std::optional<std::pair<double, double>> frame_size;
  std::optional<QImage> picture_file;
  int asked_width = 0;
  int asked_height = 0;
};

}  // namespace kv::machine
