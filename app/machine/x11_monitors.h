#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop_geometry.h"

typedef struct _XDisplay Display;

namespace kv::machine {

// The root window property (type ATOM, format 32) that lists the names of the application's
// own virtual displays.
inline constexpr const char* kOwnVirtualDisplaysProperty = "_KESTRELVANE_VIRTUAL_DISPLAYS";
// Pixels per point of the application's own virtual displays, in each direction.
inline constexpr int kOwnVirtualDisplayScale = 2;

// One RandR monitor: what X11 desktops treat as a display. Monitors that the server makes up
// for each active output and those that a client defines (a region of the screen, possibly
// with no output behind it) are both listed.
//
// Points of the global desktop space: X has no pixel density, so a point is a pixel on every
// monitor except the application's own virtual displays, which show each point as
// kOwnVirtualDisplayScale pixels across and down. Such a monitor keeps its top-left corner (it
// sits at the right edge of a display whose points are pixels) and spans its pixel size
// divided by its scale in points.
struct X11Monitor {
  std::uint32_t id = 0;  // the atom of the monitor's name: unique and stable while the server runs
  std::string name;
  int x = 0;  // on the root window, in pixels
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::vector<unsigned long> outputs;  // RandR outputs showing it; empty for a made-up region
  int scale = 1;                       // pixels per point

  // Its place in points of the global desktop space.
  core::DesktopRect pointBounds() const;
};

// The active monitors of the default screen, in the server's order. Empty when RandR 1.5 is
// missing.
std::vector<X11Monitor> listX11Monitors(Display* display);

// The active monitor with this id; nothing when it is gone (or RandR 1.5 is missing).
std::optional<X11Monitor> findX11Monitor(Display* display, std::uint32_t id);

// The first monitor whose bounds in points (or in pixels) hold the position; nothing when none does.
const X11Monitor* x11MonitorAtPoint(const std::vector<X11Monitor>& monitors, core::DesktopPoint point);
const X11Monitor* x11MonitorAtPixel(const std::vector<X11Monitor>& monitors, core::DesktopPoint pixel);

// A point of the global desktop space as a position on the root window, and back: through the
// monitor that holds it; a position no monitor holds is the same number in both.
core::DesktopPoint x11PixelOfPoint(const std::vector<X11Monitor>& monitors, core::DesktopPoint point);
core::DesktopPoint x11PointOfPixel(const std::vector<X11Monitor>& monitors, core::DesktopPoint pixel);

// The top-level windows that are mapped and viewable, bottom to top.
std::vector<std::uint32_t> listViewableTopLevelWindows(Display* display);

// A window property of format 32 (Xlib hands the items out as longs, whatever their width),
// at most `max_items` of them; empty when the property is absent, of another type or format,
// or the window is gone. Window, property and type are X ids (Window, Atom).
std::vector<unsigned long> readX11Property32(Display* display, unsigned long window, unsigned long property,
                                             unsigned long type, long max_items = 4096);
// A window property of format 8 as text; nothing when absent, of another type or format, or
// when the window is gone.
std::optional<std::string> readX11PropertyText(Display* display, unsigned long window, unsigned long property,
                                               unsigned long type);

}  // namespace kv::machine
