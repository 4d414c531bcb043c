#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/machine/cursor_source.h"
#include "app/machine/x11_connection.h"

namespace kv::machine {

// Reads the pointer image with XFixes and the pointer location with XQueryPointer on the
// screen's root window. X has no pixel density of its own, so points are pixels.
class CursorSourceX11 : public CursorSource {
 public:
  // Nothing when the display cannot be reached or lacks XFixes.
  static std::unique_ptr<CursorSourceX11> open(const std::string& display_name, std::string* failure = nullptr);

  std::optional<CursorImage> currentCursor() override;
  std::optional<core::DesktopPoint> pointerLocation() override;

 private:
  explicit CursorSourceX11(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
  std::unique_ptr<X11Connection> connection_;
};

// The cursor image and where its hot spot is on the root window, read in one request; also
// used by the capture thread to draw the pointer into frames. `serial` changes whenever the
// image does.
struct X11CursorSnapshot {
  CursorImage image;
  int x = 0;  // hot spot position on the root window
  int y = 0;
  unsigned long serial = 0;
};
std::optional<X11CursorSnapshot> readX11Cursor(Display* display);

}  // namespace kv::machine
