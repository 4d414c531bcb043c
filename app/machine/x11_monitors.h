#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace kv::machine {

// One RandR monitor: what X11 desktops treat as a display. Monitors that the server makes up
// for each active output and those that a client defines (a region of the screen, possibly
// with no output behind it) are both listed.
struct X11Monitor {
  std::uint32_t id = 0;  // the atom of the monitor's name: unique and stable while the server runs
  std::string name;
  int x = 0;  // on the root window, in pixels
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::vector<unsigned long> outputs;  // RandR outputs showing it; empty for a made-up region
};

// The active monitors of the default screen, in the server's order. Empty when RandR 1.5 is
// missing.
std::vector<X11Monitor> listX11Monitors(Display* display);

// The top-level windows that are mapped and viewable, bottom to top.
std::vector<std::uint32_t> listViewableTopLevelWindows(Display* display);

}  // namespace kv::machine
