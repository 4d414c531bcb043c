/*
 * Decides whether an XInput2 source device is an XTEST device by reading its "XTEST Device"
 * property over a connection of its own. open() checks that the XInput extension answers a 2.0
 * version query before constructing. isInjectedSource answers from a per-device cache and falls
 * back to lookUp for the server round trip.
 */
#include "app/machine/injected_input_recognizer_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kv::machine {

std::unique_ptr<InjectedInputRecognizerX11> InjectedInputRecognizerX11::open(const std::string& display_name) {
  auto connection = X11Connection::open(display_name);
  if (!connection) return nullptr;
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(connection->get(), "XInputExtension", &opcode, &event_base, &error_base)) return nullptr;
  int major = 2;
  int minor = 0;
  if (XIQueryVersion(connection->get(), &major, &minor) != Success) return nullptr;
  return std::unique_ptr<InjectedInputRecognizerX11>(new InjectedInputRecognizerX11(std::move(connection)));
}

bool InjectedInputRecognizerX11::isInjectedSource(int device_id) {
  auto it = known_.find(device_id);
  if (it != known_.end()) return it->second;
  const bool injected = lookUp(device_id);
  // lookUp returns false on a broken connection, and that false is not stored, so it is never
  // remembered as the device's real answer.
  if (!connection_->isBroken()) known_[device_id] = injected;
  return injected;
}

bool InjectedInputRecognizerX11::lookUp(int device_id) {
  if (connection_->isBroken()) return false;
  Display* display = connection_->get();
  // The server marks its XTEST devices with this property (value 1).
  const Atom property = XInternAtom(display, "XTEST Device", True);
  if (property == None) return false;
  X11ErrorTrap trap(display);  // a device that went away answers with an error
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Status status =
      XIGetProperty(display, device_id, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
  const XOwned<unsigned char> owned(data);
  bool injected = false;
  // The trap's sync collects any error the request raised, such as from a device that has
  // vanished. Only an error-free reply with exactly one item counts. Xlib returns 32-bit items as
  // long.
  if (trap.sync() == 0 && status == Success && data && count == 1) {
    if (format == 8) injected = data[0] != 0;
    if (format == 32) injected = *reinterpret_cast<long*>(data) != 0;
  }
  return injected;
}

}  // namespace kv::machine
