#include "app/machine/permission_probe_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "app/machine/x11_connection.h"
#include "platform/log.h"

namespace kv::machine {

PermissionProbeX11::PermissionProbeX11(std::string display_name) : display_name_(std::move(display_name)) {
  connection();
}

PermissionProbeX11::~PermissionProbeX11() = default;

X11Connection* PermissionProbeX11::connection() {
  if (connection_) return connection_.get();
  std::string failure;
  connection_ = X11Connection::open(display_name_, &failure);
  if (connection_) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(connection_->get(), &event_base, &error_base, &major, &minor) == True;
  }
  if (!connection_ && !reported_cannot_connect_) {
    platform::logWarning("permissions", "cannot ask the X server about capture and input, keeping the last answers: {}",
                         failure);
  } else if (connection_ && reported_cannot_connect_) {
    platform::logInfo("permissions", "the X server answers about capture and input again");
  }
  reported_cannot_connect_ = !connection_;
  return connection_.get();
}

bool PermissionProbeX11::serverStillThere(bool round_trip) {
  if (round_trip && !connection_->isBroken()) X11ErrorTrap(connection_->get()).sync();
  if (!connection_->isBrokenByNow()) return true;
  platform::logWarning("permissions", "the X server went away: capture and input are refused");
  connection_.reset();
  return false;
}

std::optional<bool> PermissionProbeX11::canCaptureScreen() {
  if (!connection()) return std::nullopt;
  if (!serverStillThere(true)) return false;
  Display* display = connection_->get();
  // A server may let a client in and still refuse to hand out pixels (an access-control
  // extension); reading one pixel is the question that counts.
  XImage* image = nullptr;
  int error = 0;
  {
    X11ErrorTrap trap(display);
    image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    error = trap.sync();
  }
  if (image) XDestroyImage(image);
  if (connection_->isBroken()) return serverStillThere(false);
  return error == 0 && image != nullptr;
}

std::optional<bool> PermissionProbeX11::canPostInput() {
  if (!connection()) return std::nullopt;
  if (!serverStillThere(false)) return false;
  return has_xtest_;
}

}  // namespace kv::machine
