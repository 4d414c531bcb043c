#include "app/machine/pointer_hider_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "app/machine/x11_connection.h"
#include "platform/log.h"

namespace kv::machine {

std::unique_ptr<PointerHiderX11> PointerHiderX11::open(const std::string& display_name) {
  std::string failure;
  auto connection = X11Connection::open(display_name, &failure);
  if (!connection || !connection->hasExtension("XFIXES", "hiding the pointer", &failure)) {
    platform::logError("machine", "the pointer cannot be hidden: {}", failure);
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XFixesQueryExtension(connection->get(), &event_base, &error_base) ||
      !XFixesQueryVersion(connection->get(), &major, &minor) || major < 4) {
    platform::logError("machine", "the pointer cannot be hidden: XFIXES 4 is missing");
    return nullptr;
  }
  return std::unique_ptr<PointerHiderX11>(new PointerHiderX11(std::move(connection)));
}

PointerHiderX11::PointerHiderX11(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

PointerHiderX11::~PointerHiderX11() { show(); }

bool PointerHiderX11::hide() {
  if (hidden_) return true;
  if (connection_->isBroken()) return false;
  Display* display = connection_->get();
  X11ErrorTrap trap(display);
  XFixesHideCursor(display, DefaultRootWindow(display));
  hidden_ = trap.sync() == 0;
  if (!hidden_) platform::logError("machine", "the server refused to hide the pointer");
  return hidden_;
}

void PointerHiderX11::show() {
  if (!hidden_) return;
  hidden_ = false;
  if (connection_->isBroken()) return;
  Display* display = connection_->get();
  X11ErrorTrap trap(display);
  XFixesShowCursor(display, DefaultRootWindow(display));
  if (trap.sync() != 0) platform::logError("machine", "the server refused to show the pointer");
}

}  // namespace kv::machine
