#include "app/machine/cursor_source_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "app/machine/x11_monitors.h"

namespace kv::machine {

std::unique_ptr<CursorSourceX11> CursorSourceX11::open(const std::string& display_name, std::string* failure) {
  auto connection = X11Connection::open(display_name, failure);
  if (!connection || !connection->hasExtension("XFIXES", "the pointer image", failure)) return nullptr;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XFixesQueryExtension(connection->get(), &event_base, &error_base) ||
      !XFixesQueryVersion(connection->get(), &major, &minor) || major < 1) {
    if (failure) *failure = "the pointer image needs XFixes 1.0 or later";
    return nullptr;
  }
  return std::unique_ptr<CursorSourceX11>(new CursorSourceX11(std::move(connection)));
}

std::optional<X11CursorSnapshot> readX11Cursor(Display* display) {
  const XOwned<XFixesCursorImage> owned(XFixesGetCursorImage(display));
  if (!owned) return std::nullopt;
  const XFixesCursorImage* raw = owned.get();
  X11CursorSnapshot snapshot;
  snapshot.image.width = raw->width;
  snapshot.image.height = raw->height;
  snapshot.image.hotspot_x = raw->xhot;
  snapshot.image.hotspot_y = raw->yhot;
  snapshot.x = raw->x;
  snapshot.y = raw->y;
  snapshot.serial = raw->cursor_serial;
  // The pixels come as unsigned long (64 bits here) each holding one 32-bit ARGB value.
  const std::size_t count = static_cast<std::size_t>(raw->width) * raw->height;
  if (raw->pixels && count > 0) {
    snapshot.image.pixels.resize(count);
    for (std::size_t i = 0; i < count; ++i) snapshot.image.pixels[i] = static_cast<std::uint32_t>(raw->pixels[i]);
  }
  return snapshot;
}

std::optional<CursorImage> CursorSourceX11::currentCursor() {
  if (connection_->isBroken()) return std::nullopt;
  auto snapshot = readX11Cursor(connection_->get());
  if (!snapshot || snapshot->image.width <= 0 || snapshot->image.height <= 0) return std::nullopt;
  return std::move(snapshot->image);
}

std::optional<core::DesktopPoint> CursorSourceX11::pointerLocation() {
  if (connection_->isBroken()) return std::nullopt;
  Display* display = connection_->get();
  Window root_return = 0;
  Window child_return = 0;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  // False means the pointer is on another screen of the server: its coordinates mean nothing here.
  if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child_return, &root_x, &root_y, &window_x,
                     &window_y, &mask)) {
    return std::nullopt;
  }
  return x11PointOfPixel(listX11Monitors(display), {static_cast<double>(root_x), static_cast<double>(root_y)});
}

}  // namespace kv::machine
