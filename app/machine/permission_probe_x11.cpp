#include "app/machine/permission_probe_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "app/machine/x11_connection.h"

namespace kv::machine {

PermissionProbeX11::PermissionProbeX11(std::string display_name) : display_name_(std::move(display_name)) {}

bool PermissionProbeX11::canCaptureScreen() {
  auto connection = X11Connection::open(display_name_);
  if (!connection) return false;
  Display* display = connection->get();
  // A server may let a client in and still refuse to hand out pixels (an access-control
  // extension); reading one pixel is the question that counts.
  X11ErrorTrap trap(display);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool read = trap.sync() == 0 && image != nullptr;
  if (image) XDestroyImage(image);
  return read;
}

bool PermissionProbeX11::canPostInput() {
  auto connection = X11Connection::open(display_name_);
  if (!connection) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor) == True;
}

}  // namespace kv::machine
