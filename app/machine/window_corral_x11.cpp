/*
 * Lists, inspects, moves and resizes the desktop's top-level windows over one X11 connection,
 * converting between root-window pixels and desktop points through the RandR monitor list. Impl
 * owns the connection and the atoms interned at construction; each public method takes mutex_,
 * returns empty when the connection is broken, and then uses Impl's helpers to read properties and
 * geometry. When a window manager is detected through _NET_SUPPORTING_WM_CHECK, windows come from
 * _NET_CLIENT_LIST and changes go out as _NET_MOVERESIZE_WINDOW client messages; otherwise the
 * root's children are queried and moved or resized directly. After each change the geometry is
 * polled until it matches or the settle time runs out, and the result reports where the window
 * actually ended up, in points.
 */
#include "app/machine/window_corral_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/machine/x11_connection.h"
#include "app/machine/x11_monitors.h"

namespace kv::machine {

namespace {

// How long a window manager gets to carry out a move or resize before the window's geometry
// is read back (the corral runs off the main thread, so waiting is harmless).
constexpr auto kSettleTimeout = std::chrono::milliseconds(250);
// Interval between geometry reads while settling; about fifty reads fit in the timeout.
constexpr auto kSettlePoll = std::chrono::milliseconds(5);

// sendMoveResize shifts this into bits 12 and up of the message's first data word.
constexpr long kSourcePager = 2;  // EWMH source indication: a pager-like tool, obeyed as asked

// Non-finite input becomes 0. The value is clamped to the signed 16-bit range before rounding, so
// 40000.4 gives 32767 and -12.5 gives -13, because lround rounds halves away from zero.
int toCoordinate(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}
// Non-finite input becomes 1 and values are kept in 1..32767, so a width of 0 or a negative width
// still asks for a 1-pixel window, and 800.5 gives 801.
unsigned toExtent(double value) {
  if (!std::isfinite(value)) return 1;
  return static_cast<unsigned>(std::lround(std::clamp(value, 1.0, 32767.0)));
}

}  // namespace

// The helpers take no lock of their own; the public methods call them while holding mutex_.
struct CorralWindowSystemX11::Impl {
  std::unique_ptr<X11Connection> connection;
  Display* display = nullptr;
  Window root = 0;
  Atom supporting_wm_check, client_list, wm_pid, wm_name, utf8_string, window_type, type_normal, type_dialog,
      wm_state_net, state_hidden, state_fullscreen, moveresize, wm_state;

  // display is initialised from connection, which is declared first and so has already been moved
  // in. Atoms are interned with only_if_exists False, so a missing name is created and every field
  // holds a usable atom.
  explicit Impl(std::unique_ptr<X11Connection> c) : connection(std::move(c)), display(connection->get()) {
    root = DefaultRootWindow(display);
    auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    supporting_wm_check = atom("_NET_SUPPORTING_WM_CHECK");
    client_list = atom("_NET_CLIENT_LIST");
    wm_pid = atom("_NET_WM_PID");
    wm_name = atom("_NET_WM_NAME");
    utf8_string = atom("UTF8_STRING");
    window_type = atom("_NET_WM_WINDOW_TYPE");
    type_normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    type_dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
    wm_state_net = atom("_NET_WM_STATE");
    state_hidden = atom("_NET_WM_STATE_HIDDEN");
    state_fullscreen = atom("_NET_WM_STATE_FULLSCREEN");
    moveresize = atom("_NET_MOVERESIZE_WINDOW");
    wm_state = atom("WM_STATE");
  }

  // Both readers yield empty or nothing when the window is gone or the property has another type
  // or format.
  std::vector<unsigned long> longs(Window window, Atom property, Atom type) {
    return readX11Property32(display, window, property, type);
  }
  std::optional<std::string> text(Window window, Atom property, Atom type) {
    return readX11PropertyText(display, window, property, type);
  }

  // The root's property names a child window, and a running manager sets the same property on that
  // child so that it points to itself. A stale value left on the root fails the second read or
  // does not match.
  bool windowManagerRuns() {
    const auto check = longs(root, supporting_wm_check, XA_WINDOW);
    if (check.empty() || check[0] == 0) return false;
    const auto self = longs(static_cast<Window>(check[0]), supporting_wm_check, XA_WINDOW);
    return !self.empty() && self[0] == check[0];
  }

  // With a manager, only the listed client windows are returned. Without one, every direct child
  // of the root is returned, unmapped ones included; movableWindows filters those out.
  std::vector<Window> topLevels() {
    std::vector<Window> result;
    if (windowManagerRuns()) {
      for (unsigned long w : longs(root, client_list, XA_WINDOW)) result.push_back(static_cast<Window>(w));
      return result;
    }
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    X11ErrorTrap trap(display);
    const bool listed = XQueryTree(display, root, &root_return, &parent, &children, &count);
    // Frees the children array on every path, including when XQueryTree fails.
    const XOwned<Window> owned(children);
    if (listed && children) result.assign(children, children + count);
    trap.sync();
    // Bottom-to-top from the server; enumerate front-most first, as a desktop lists windows.
    std::reverse(result.begin(), result.end());
    return result;
  }

  bool hasState(Window window, Atom state) {
    const auto states = longs(window, wm_state_net, XA_ATOM);
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  // A window counts as minimised when it is hidden under EWMH or iconic under the ICCCM WM_STATE
  // property, whose first item is the state. A window with neither property is not minimised.
  bool minimized(Window window) {
    if (hasState(window, state_hidden)) return true;
    const auto icccm = longs(window, wm_state, wm_state);
    return !icccm.empty() && icccm[0] == IconicState;
  }

  // Position and size are in root-window pixels as read; inPoints converts them.
  struct Geometry {
    CorralPoint position;
    CorralSize size;
    bool override_redirect = false;
    bool viewable = false;
  };
  std::optional<Geometry> geometry(Window window) {
    X11ErrorTrap trap(display);
    XWindowAttributes attributes{};
    // sync is needed because Xlib reports a missing window asynchronously. A non-zero code means
    // the window vanished, or -1 means the connection broke.
    if (!XGetWindowAttributes(display, window, &attributes) || trap.sync() != 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // Translating the window's own origin into root coordinates gives the client area's absolute
    // position. attributes.x/y would instead be relative to the parent, which is a manager's frame
    // when the window is reparented.
    if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) || trap.sync() != 0) return std::nullopt;
    Geometry g;
    g.position = {static_cast<double>(x), static_cast<double>(y)};
    g.size = {static_cast<double>(attributes.width), static_cast<double>(attributes.height)};
    g.override_redirect = attributes.override_redirect;
    g.viewable = attributes.map_state == IsViewable;
    return g;
  }

  // The first data word packs the gravity into bits 0–7, which of x, y, width and height apply
  // into bits 8–11, and the source into bits 12–15. For example, a resize's flags 0b1100 give
  // StaticGravity | 0xC00 | 0x2000. The event is sent to the root with the substructure masks.
  void sendMoveResize(Window window, long flags, int x, int y, unsigned width, unsigned height) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = moveresize;
    event.xclient.format = 32;
    event.xclient.data.l[0] = StaticGravity | (flags << 8) | (kSourcePager << 12);
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = static_cast<long>(width);
    event.xclient.data.l[4] = static_cast<long>(height);
    X11ErrorTrap trap(display);
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    trap.sync();
  }

  // Pixels per point where a window at this position on the root window is.
  int scaleAt(CorralPoint pixel) {
    // Picks the monitor whose pixel rectangle holds the point; outside every monitor the scale is
    // 1.
    const auto monitors = listX11Monitors(display);
    const X11Monitor* m = x11MonitorAtPixel(monitors, {pixel.x, pixel.y});
    return m ? m->scale : 1;
  }
  // A geometry read on the root window in points of the global desktop space: its position
  // through the display that holds it, its size in that display's points.
  Geometry inPoints(Geometry g) {
    // The monitor is chosen by the window's top-left pixel alone. For example, on a monitor at
    // pixel x 1920 with scale 2, a window at pixel x 2120 and 800 wide becomes point x 2020 and
    // width 400.
    const auto monitors = listX11Monitors(display);
    const X11Monitor* m = x11MonitorAtPixel(monitors, {g.position.x, g.position.y});
    const core::DesktopPoint point = x11PointOfPixel(monitors, {g.position.x, g.position.y});
    const double scale = m ? m->scale : 1;
    g.position = {point.x, point.y};
    g.size = {g.size.width / scale, g.size.height / scale};
    return g;
  }

  // Reads the geometry until `done` holds for it or the settle time passes; the last reading.
  template <typename Done>
  std::optional<Geometry> settle(Window window, Done done) {
    // Reads at least once. It returns nothing only when a read fails; otherwise it returns the
    // reading that met `done`, or the one taken at the deadline, which is whatever geometry the
    // manager chose.
    const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
    for (;;) {
      auto g = geometry(window);
      if (!g || done(*g) || std::chrono::steady_clock::now() >= deadline) return g;
      std::this_thread::sleep_for(kSettlePoll);
    }
  }
};

// No failure string is passed, so the reason an open failed is not reported here.
std::unique_ptr<CorralWindowSystemX11> CorralWindowSystemX11::open(const std::string& display_name) {
  auto connection = X11Connection::open(display_name);
  if (!connection) return nullptr;
  return std::unique_ptr<CorralWindowSystemX11>(new CorralWindowSystemX11(std::move(connection)));
}

CorralWindowSystemX11::CorralWindowSystemX11(std::unique_ptr<X11Connection> connection)
    : impl_(std::make_unique<Impl>(std::move(connection))) {}

CorralWindowSystemX11::~CorralWindowSystemX11() = default;

// Answers from the connection's broken flag alone.
bool CorralWindowSystemX11::isTrusted() {
  std::lock_guard guard(mutex_);
  return !impl_->connection->isBroken();
}

std::vector<MovableWindow> CorralWindowSystemX11::movableWindows() {
  std::lock_guard guard(mutex_);
  Impl& x = *impl_;
  std::vector<MovableWindow> result;
  if (x.connection->isBroken()) return result;
  const bool managed = x.windowManagerRuns();
  for (Window window : x.topLevels()) {
    const auto g = x.geometry(window);
    if (!g || g->override_redirect) continue;
    // Without a manager, unmapped children of the root are skipped. With a manager, client-list
    // windows are kept even when unmapped, and minimised ones are dropped by the state check
    // below.
    if (!managed && !g->viewable) continue;
    const auto types = x.longs(window, x.window_type, XA_ATOM);
    // A window without _NET_WM_WINDOW_TYPE is kept. One that has the property must list normal or
    // dialog among its types.
    if (!types.empty() && std::find(types.begin(), types.end(), x.type_normal) == types.end() &&
        std::find(types.begin(), types.end(), x.type_dialog) == types.end()) {
      continue;
    }
    if (x.minimized(window) || x.hasState(window, x.state_fullscreen)) continue;
    MovableWindow movable;
    movable.id = window;
    if (const auto pid = x.longs(window, x.wm_pid, XA_CARDINAL); !pid.empty()) {
      // The CARDINAL arrives in an unsigned long; masking to 31 bits keeps the int32 non-negative.
      movable.pid = static_cast<std::int32_t>(pid[0] & 0x7fffffff);
    }
    // A window with no pid (0) is never taken for this process's own.
    if (movable.pid != 0 && movable.pid == static_cast<std::int32_t>(getpid())) continue;
    XClassHint hint{};
    {
      X11ErrorTrap trap(x.display);
      if (XGetClassHint(x.display, window, &hint)) {
        // XGetClassHint allocates both strings, so both are owned and freed even though only the
        // class is used.
        const XOwned<char> name(hint.res_name), class_name(hint.res_class);
        if (class_name) movable.bundle_id = std::string(class_name.get());
      }
      trap.sync();
    }
    // A window with neither name property keeps MovableWindow's default title.
    if (auto title = x.text(window, x.wm_name, x.utf8_string)) {
      movable.title = std::move(*title);
    } else if (auto legacy = x.text(window, XA_WM_NAME, XA_STRING)) {
      movable.title = std::move(*legacy);
    }
    const auto frame = x.inPoints(*g);
    movable.frame = {frame.position.x, frame.position.y, frame.size.width, frame.size.height};
    result.push_back(std::move(movable));
  }
  return result;
}

std::optional<CorralWindowSystem::WindowState> CorralWindowSystemX11::windowState(std::uint64_t id) {
  std::lock_guard guard(mutex_);
  Impl& x = *impl_;
  if (x.connection->isBroken()) return std::nullopt;
  const Window window = static_cast<Window>(id);
  const auto g = x.geometry(window);
  if (!g) return std::nullopt;
  const auto frame = x.inPoints(*g);
  WindowState state;
  state.position = frame.position;
  state.size = frame.size;
  state.minimized = x.minimized(window);
  state.fullscreen = x.hasState(window, x.state_fullscreen);
  return state;
}

std::optional<CorralSize> CorralWindowSystemX11::setSize(std::uint64_t id, CorralSize size) {
  std::lock_guard guard(mutex_);
  Impl& x = *impl_;
  if (x.connection->isBroken()) return std::nullopt;
  const Window window = static_cast<Window>(id);
  const auto before = x.geometry(window);
  // The requested size is in points of the monitor under the window's current top-left; for
  // example, 400×300 points on a scale-2 monitor becomes 800×600 pixels. When the window cannot be
  // read, scale 1 is used.
  const int scale = before ? x.scaleAt(before->position) : 1;
  const unsigned width = toExtent(size.width * scale), height = toExtent(size.height * scale);
  if (x.windowManagerRuns()) {
    // Flag bits 2 and 3 select only width and height, so the zero x and y do not apply.
    x.sendMoveResize(window, (1 << 2) | (1 << 3), 0, 0, width, height);
  } else {
    X11ErrorTrap trap(x.display);
    XResizeWindow(x.display, window, width, height);
    trap.sync();
  }
  const CorralSize wanted{static_cast<double>(width), static_cast<double>(height)};
  // Pixel sizes are compared exactly. If the manager applies other limits, the reading taken at
  // the deadline is returned.
  const auto g = x.settle(window, [&](const Impl::Geometry& now) { return now.size == wanted; });
  if (!g) return std::nullopt;
  return x.inPoints(*g).size;
}

std::optional<CorralPoint> CorralWindowSystemX11::setPosition(std::uint64_t id, CorralPoint position) {
  std::lock_guard guard(mutex_);
  Impl& x = *impl_;
  if (x.connection->isBroken()) return std::nullopt;
  const Window window = static_cast<Window>(id);
  // A point on no monitor is used as a pixel position unchanged.
  const core::DesktopPoint pixel = x11PixelOfPoint(listX11Monitors(x.display), {position.x, position.y});
  const int px = toCoordinate(pixel.x), py = toCoordinate(pixel.y);
  if (x.windowManagerRuns()) {
    // Flag bits 0 and 1 select only x and y. Static gravity makes them place the client area,
    // which is what the settle check below compares against.
    x.sendMoveResize(window, (1 << 0) | (1 << 1), px, py, 0, 0);
  } else {
    X11ErrorTrap trap(x.display);
    XMoveWindow(x.display, window, px, py);
    trap.sync();
  }
  const CorralPoint wanted{static_cast<double>(px), static_cast<double>(py)};
  const auto g = x.settle(window, [&](const Impl::Geometry& now) { return now.position == wanted; });
  if (!g) return std::nullopt;
  return x.inPoints(*g).position;
}

}  // namespace kv::machine
