/*
 * Reads the X server's monitors through RandR 1.5 and converts positions between root-window
 * pixels and desktop points. A monitor's top-left is the same in both spaces and only its extent
 * is divided by its scale. Lookups by point therefore use pointBounds and lookups by pixel use the
 * raw rectangle, and each conversion picks the monitor in its own space and scales the offset from
 * that monitor's corner. Output-less monitors named in the root's own-virtual-displays property
 * get kOwnVirtualDisplayScale. Property reads and the window listing run under an error trap, so a
 * vanished window yields an empty result.
 */
#include "app/machine/x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "app/machine/x11_connection.h"

namespace kv::machine {

namespace {

// The test is half-open: the right and bottom edges belong to the neighbour, so a point on a
// shared edge falls in the monitor that starts there.
bool holds(const core::DesktopRect& r, core::DesktopPoint p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

core::DesktopRect pixelBounds(const X11Monitor& m) {
  return {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width), static_cast<double>(m.height)};
}

}  // namespace

// For example, a 3840×2160 monitor at (1920,0) with scale 2 covers points 1920–3840 across and
// 0–1080 down.
core::DesktopRect X11Monitor::pointBounds() const {
  const core::DesktopRect pixels = pixelBounds(*this);
  return {pixels.x, pixels.y, pixels.width / scale, pixels.height / scale};
}

// Returns the first monitor in list order that holds the point. The pointer refers into `monitors`
// and is valid only as long as that vector is.
const X11Monitor* x11MonitorAtPoint(const std::vector<X11Monitor>& monitors, core::DesktopPoint point) {
  const auto it = std::find_if(monitors.begin(), monitors.end(), [&](const X11Monitor& m) { return holds(m.pointBounds(), point); });
  return it == monitors.end() ? nullptr : &*it;
}

const X11Monitor* x11MonitorAtPixel(const std::vector<X11Monitor>& monitors, core::DesktopPoint pixel) {
  const auto it = std::find_if(monitors.begin(), monitors.end(), [&](const X11Monitor& m) { return holds(pixelBounds(m), pixel); });
  return it == monitors.end() ? nullptr : &*it;
}

// For example, point (2020, 50) on a scale-2 monitor at (1920,0) gives pixel (2120, 100).
core::DesktopPoint x11PixelOfPoint(const std::vector<X11Monitor>& monitors, core::DesktopPoint point) {
  const X11Monitor* m = x11MonitorAtPoint(monitors, point);
  if (!m) return point;
  return {m->x + (point.x - m->x) * m->scale, m->y + (point.y - m->y) * m->scale};
}

// The inverse of x11PixelOfPoint: pixel (2120, 100) on that monitor gives point (2020, 50). A
// pixel on no monitor is returned unchanged.
core::DesktopPoint x11PointOfPixel(const std::vector<X11Monitor>& monitors, core::DesktopPoint pixel) {
  const X11Monitor* m = x11MonitorAtPixel(monitors, pixel);
  if (!m) return pixel;
  return {m->x + (pixel.x - m->x) / m->scale, m->y + (pixel.y - m->y) / m->scale};
}

std::vector<X11Monitor> listX11Monitors(Display* display) {
  std::vector<X11Monitor> result;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // XRRGetMonitors needs RandR 1.5. Otherwise the list is empty and both conversions return their
  // input unchanged.
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor)) return result;
  if (major < 1 || (major == 1 && minor < 5)) return result;

  int count = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!monitors) return result;
  std::vector<unsigned long> own;
  // Interned with only_if_exists True, so if the property's atom has never been created, none is
  // made and own stays empty.
  if (const Atom property = XInternAtom(display, kOwnVirtualDisplaysProperty, True); property != None) {
    own = readX11Property32(display, DefaultRootWindow(display), property, XA_ATOM, 1024);
  }
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& info = monitors[i];
    X11Monitor monitor;
    // The monitor's name atom also serves as its id.
    monitor.id = static_cast<std::uint32_t>(info.name);
    if (const XOwned<char> name{XGetAtomName(display, info.name)}) monitor.name = name.get();
    monitor.x = info.x;
    monitor.y = info.y;
    monitor.width = info.width;
    monitor.height = info.height;
    monitor.primary = info.primary;
    for (int o = 0; o < info.noutput; ++o) monitor.outputs.push_back(info.outputs[o]);
    // A monitor gets the virtual-display scale only when it has no outputs and its name atom is
    // listed in the property.
    if (monitor.outputs.empty() && std::find(own.begin(), own.end(), info.name) != own.end()) {
      monitor.scale = kOwnVirtualDisplayScale;
    }
    result.push_back(std::move(monitor));
  }
  XRRFreeMonitors(monitors);
  return result;
}

// Lists the monitors anew on every call; returns nothing for an id that is no longer present.
std::optional<X11Monitor> findX11Monitor(Display* display, std::uint32_t id) {
  for (auto& monitor : listX11Monitors(display)) {
    if (monitor.id == id) return monitor;
  }
  return std::nullopt;
}

// Returns the root's children that are viewable, in XQueryTree's bottom-to-top order, with each id
// cast to 32 bits.
std::vector<std::uint32_t> listViewableTopLevelWindows(Display* display) {
  std::vector<std::uint32_t> result;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  const bool listed = XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  const XOwned<Window> owned(children);
  if (!listed) return result;
  // A window may vanish between the listing and the question about it: its request then fails,
  // and the trap keeps the error to itself.
  X11ErrorTrap trap(display);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // A failed attributes request for a vanished window returns 0, so that window is skipped.
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
      result.push_back(static_cast<std::uint32_t>(children[i]));
    }
  }
  return result;
}

namespace {

// One property read; the bytes when it has the wanted type and format. A window that vanished
// fails the request, and the trap keeps the error to itself.
XOwned<unsigned char> readProperty(Display* display, Window window, Atom property, Atom type, int format, long length,
                            unsigned long* count) {
  // `length` counts 32-bit units, so the text reader's 65536 allows up to 256 KiB. Reading starts
  // at offset 0 and does not delete the property, and anything beyond `length` is dropped.
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  X11ErrorTrap trap(display);
  const int status = XGetWindowProperty(display, window, property, 0, length, False, type, &actual_type,
                                        &actual_format, count, &after, &data);
  XOwned<unsigned char> owned(data);
  // A type or format mismatch yields nothing even when Xlib returned data, which `owned` then
  // frees.
  if (trap.sync() == 0 && status == Success && data && actual_type == type && actual_format == format) return owned;
  return nullptr;
}

}  // namespace

std::vector<unsigned long> readX11Property32(Display* display, unsigned long window, unsigned long property,
                                             unsigned long type, long max_items) {
  unsigned long count = 0;
  const auto data = readProperty(display, window, property, type, 32, max_items, &count);
  if (!data) return {};
  // Xlib delivers format-32 data as an array of C longs, so it is read as unsigned long whatever
  // the word size.
  const auto* items = reinterpret_cast<const unsigned long*>(data.get());
  return std::vector<unsigned long>(items, items + count);
}

std::optional<std::string> readX11PropertyText(Display* display, unsigned long window, unsigned long property,
                                               unsigned long type) {
  unsigned long count = 0;
  const auto data = readProperty(display, window, property, type, 8, 65536, &count);
  if (!data) return std::nullopt;
  // For format 8 the item count is a byte count, so the string is built from count and does not
  // depend on a terminating NUL.
  return std::string(reinterpret_cast<const char*>(data.get()), count);
}

}  // namespace kv::machine
