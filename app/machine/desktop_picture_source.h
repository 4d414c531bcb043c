#pragma once

#include <QImage>

#include <cstdint>
#include <optional>

namespace kv::machine {

// Where the desktop snapshot gets its picture. The X11 backend is DesktopPictureSourceX11;
// tests use FakeDesktopPictureSource. Both methods may be called on any thread.
class DesktopPictureSource {
 public:
  virtual ~DesktopPictureSource() = default;

  // The display's desktop-level picture (the wallpaper, without the file manager's desktop
  // icons), captured at `width` x `height` pixels; nothing when the display is unknown, shows
  // no such picture, or it cannot be captured.
  virtual std::optional<QImage> desktopWindowsPicture(std::uint32_t display_id, int width, int height) = 0;
  // The display's frame in pixels, for sizing the picture above; nothing when unknown.
  virtual std::optional<std::pair<double, double>> displayFrameSize(std::uint32_t display_id) = 0;

  // The display's desktop picture file, loaded at its own size; nothing when the display is
  // unknown or no picture file can be found and read.
  virtual std::optional<QImage> desktopPictureFile(std::uint32_t display_id) = 0;
};

}  // namespace kv::machine
