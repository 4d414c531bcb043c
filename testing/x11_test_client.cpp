/*
 * Test helpers that act on an X server through Xlib and its extensions. X11TestClient owns one
 * display connection; through it tests draw windows, publish a root wallpaper pixmap and edit
 * RandR monitors and modes. InputObserver covers the screen with a focused window of its own and
 * records the key, button and motion events it receives. OtherSeat adds an XInput2 master device
 * and sends XTest input through it, and FullClientTable holds connections until the server refuses
 * more. Most calls end in a sync, so their effect is on the server before they return.
 */
#include "testing/x11_test_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>

#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace kv::test_support {

// Seconds on the monotonic clock, which wall-clock changes do not move, so the difference between
// two readings is elapsed time.
double monotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Owns the connection for the object's life; a display that cannot be opened throws rather than
// leaving a null Display for later calls.
X11TestClient::X11TestClient(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display_name);
}

X11TestClient::~X11TestClient() { XCloseDisplay(display_); }

FullClientTable::FullClientTable(const std::string& display_name) {
  // More than a table of "-maxclients 256" holds; a server that takes them all is not one
  // whose table this can fill.
  constexpr std::size_t kMostClients = 300;
  // Opens connections until the server refuses one; that refusal means the table is full, and the
  // opened connections stay held until destruction.
  while (clients_.size() < kMostClients) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return;
    clients_.push_back(display);
  }
  // Reaching the cap means the table never filled, so every connection is given back before
  // throwing.
  for (Display* display : clients_) XCloseDisplay(display);
  throw std::runtime_error("the client table of " + display_name + " did not fill up");
}

FullClientTable::~FullClientTable() {
  for (Display* display : clients_) XCloseDisplay(display);
}

Window X11TestClient::root() const { return DefaultRootWindow(display_); }

// Flushes the request buffer and waits until the server has handled every request so far, so
// mapping, drawing and property changes have taken effect when a caller looks next.
void X11TestClient::sync() { XSync(display_, False); }

Window X11TestClient::createWindow(int x, int y, int width, int height, unsigned long rgb) {
  XSetWindowAttributes attributes{};
  // Override-redirect keeps any window manager from moving, framing or restacking the window, so
  // it sits exactly at x, y.
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;
  const Window window = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                      &attributes);
  XMapRaised(display_, window);
  sync();
  // Drawing into a window that is not yet mapped on the server is lost, so the fill comes after
  // the map has been synced.
  fillRectangle(window, 0, 0, width, height, rgb);
  return window;
}

// Unlike createWindow, this makes a managed window: a window manager sees its size hints, class,
// pid and title.
Window createAppWindow(Display* d, int x, int y, int width, int height, long pid, const char* app_class,
                       const std::string& title) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x336699;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel, &attributes);
  XSizeHints hints{};
  // USPosition and USSize mark the geometry as given by the user, which asks a window manager to
  // keep it.
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(d, w, &hints);
  XClassHint class_hint{const_cast<char*>("app"), const_cast<char*>(app_class)};
  XSetClassHint(d, w, &class_hint);
  // Xlib takes format-32 property data as an array of long-sized values, hence an unsigned long
  // for a 32-bit CARDINAL.
  const unsigned long pid_value = static_cast<unsigned long>(pid);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid_value), 1);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

void X11TestClient::fillRectangle(Window window, int x, int y, int width, int height, unsigned long rgb) {
  // A temporary GC for each call, so no drawing state carries over between fills.
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XFillRectangle(display_, window, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  sync();
}

void X11TestClient::moveWindow(Window window, int x, int y) {
  XMoveWindow(display_, window, x, y);
  sync();
}

unsigned long X11TestClient::publishWallpaper(int width, int height,
                                              const std::function<std::uint32_t(int x, int y)>& rgb) {
  const int screen = DefaultScreen(display_);
  const Pixmap pixmap = XCreatePixmap(display_, root(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<unsigned>(DefaultDepth(display_, screen)));
  // Pixels are packed 32 bits each, row after row, to match the image's 32-bit pad and its stride
  // of width*4 bytes; with width 3, pixel (1, 2) sits at index 7.
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[static_cast<std::size_t>(y) * width + x] = rgb(x, y);
  }
  XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(DefaultDepth(display_, screen)),
                               ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
  // The pixmap id goes into both root properties under which a root background pixmap is
  // published; the pixmap is not freed, so it stays on the server and its id is returned.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    XChangeProperty(display_, root(), XInternAtom(display_, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
  }
  sync();
  return pixmap;
}

void X11TestClient::setMonitor(const std::string& name, int x, int y, int width, int height) {
  // Any monitor already under this name is removed first, so a repeated call replaces it instead
  // of adding a second one.
  deleteMonitor(name);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
  monitor->name = XInternAtom(display_, name.c_str(), False);
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  // The physical size in millimetres is taken as a quarter of the pixel size: 1920 by 1080 gives
  // 480 by 270 mm.
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(display_, root(), monitor);
  XRRFreeMonitors(monitor);
  sync();
}

void X11TestClient::deleteMonitor(const std::string& name) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display_, root(), False, &count);
  // With only_if_exists False the atom is created if it is new; in that case no monitor matches
  // and nothing is deleted.
  const Atom atom = XInternAtom(display_, name.c_str(), False);
  for (int i = 0; i < count; ++i) {
    if (monitors[i].name == atom) XRRDeleteMonitor(display_, root(), atom);
  }
  if (monitors) XRRFreeMonitors(monitors);
  sync();
}

unsigned long X11TestClient::addMode(const std::string& name, int width, int height, double refresh_hz) {
  XRRModeInfo info{};
  info.width = static_cast<unsigned>(width);
  info.height = static_cast<unsigned>(height);
  // Blanking is added around the visible size so the mode has complete timings: 1920 by 1080 gives
  // hTotal 2080 and vTotal 1110.
  info.hTotal = static_cast<unsigned>(width + 160);
  info.vTotal = static_cast<unsigned>(height + 30);
  info.hSyncStart = static_cast<unsigned>(width + 48);
  info.hSyncEnd = static_cast<unsigned>(width + 80);
  info.vSyncStart = static_cast<unsigned>(height + 3);
  info.vSyncEnd = static_cast<unsigned>(height + 8);
  // The dot clock is the refresh rate times the pixels in a frame: 60 Hz with those totals gives
  // 60*2080*1110 = 138528000.
  info.dotClock = static_cast<unsigned long>(refresh_hz * info.hTotal * info.vTotal);
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = static_cast<unsigned>(name.size());
  const RRMode mode = XRRCreateMode(display_, root(), &info);
  XRRScreenResources* resources = XRRGetScreenResources(display_, root());
  // The mode is offered on the first output only, and on none when the screen has no outputs; it
  // is created on the server either way.
  if (resources && resources->noutput > 0) XRRAddOutputMode(display_, resources->outputs[0], mode);
  if (resources) XRRFreeScreenResources(resources);
  sync();
  return mode;
}

std::pair<int, int> X11TestClient::screenSize() {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, root(), &attributes);
  return {attributes.width, attributes.height};
}

InputObserver::InputObserver(const std::string& display_name) : client_(display_name) {
  Display* display = client_.display();
  const auto [width, height] = client_.screenSize();
  // A window as large as the screen, placed at its top-left corner, so pointer events anywhere on
  // the screen land in it.
  window_ = client_.createWindow(0, 0, width, height, 0x202020);
  XSelectInput(display, window_,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
  // Keyboard focus on this window sends key events to it; if the window goes away, focus reverts
  // to its parent.
  XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  // Xlib fetches its keymap on the first key lookup and only then asks to hear of keymap
  // changes. Left to the first key press, that fetch can fall in the middle of text being
  // typed: keycodes remapped between the fetch and the subscription would never be heard of and
  // would read as NoSymbol. Any lookup does both now, before anybody types.
  XKeysymToKeycode(display, XK_space);
  client_.sync();
}

InputObserver::~InputObserver() = default;

// Blocks until the connection's socket has data or the time runs out; it reads nothing, which is
// left to pump.
void InputObserver::waitForInput(double seconds) {
  pollfd pfd{ConnectionNumber(client_.display()), POLLIN, 0};
  poll(&pfd, 1, static_cast<int>(seconds * 1000));
}

// Drains only the events already pending, without blocking, and appends them to events_, which
// keeps every earlier event.
void InputObserver::pump() {
  Display* display = client_.display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    ObservedEvent observed;
    observed.type = event.type;
    switch (event.type) {
      case MappingNotify:
        // Unicode text arrives through keycodes whose meaning changes on the fly.
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      case KeyPress:
      case KeyRelease: {
        observed.keycode = event.xkey.keycode;
        observed.state = event.xkey.state;
        observed.x = event.xkey.x_root;
        observed.y = event.xkey.y_root;
        char buffer[16];
        KeySym keysym = NoSymbol;
        // Called for the keysym it resolves under the event's modifier state; the text it writes
        // into the buffer goes unused.
        XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        observed.keysym = keysym;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        observed.button = event.xbutton.button;
        observed.state = event.xbutton.state;
        observed.x = event.xbutton.x_root;
        observed.y = event.xbutton.y_root;
        break;
      case MotionNotify:
        observed.state = event.xmotion.state;
        observed.x = event.xmotion.x_root;
        observed.y = event.xmotion.y_root;
        break;
      // Other event types are dropped, as mapping notices are, so events_ holds only key, button
      // and motion events.
      default:
        continue;
    }
    events_.push_back(observed);
  }
}

// Built from the whole recorded history on each call and from presses only, so each typed
// character counts once, however long its key was held.
std::string InputObserver::typedText() {
  pump();
  std::string text;
  for (const auto& event : events_) {
    if (event.type != KeyPress) continue;
    if (const std::uint32_t cp = keysymToCodePoint(event.keysym)) platform::appendUtf8(text, cp);
  }
  return text;
}

// Unicode keysyms carry the code point plus 0x01000000, so 0x010020AC gives U+20AC; Latin-1
// keysyms in the printable ranges equal their code points, so 0x61 gives 'a'; anything else gives
// 0, which typedText skips.
std::uint32_t keysymToCodePoint(unsigned long keysym) {
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) return static_cast<std::uint32_t>(keysym - 0x01000000);
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<std::uint32_t>(keysym);
  return 0;
}

OtherSeat::OtherSeat(const std::string& display_name, const std::string& name) : client(display_name) {
  Display* d = client.display();
  XIAddMasterInfo add{};
  add.type = XIAddMaster;
  add.name = const_cast<char*>(name.c_str());
  add.send_core = True;
  add.enable = True;
  // Adds a master pointer and keyboard pair named after `name`; send_core makes its devices send
  // core events as well as XInput2 ones.
  XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  client.sync();
  // XTest input of this client goes through the new master's XTEST devices.
  const std::string pointer = name + " pointer";
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (pointer == info[i].name) XISetClientPointer(d, None, info[i].deviceid);
  }
  XIFreeDeviceInfo(info);
  client.sync();
}

void OtherSeat::moveTo(int x, int y) {
  // Screen -1 means the current screen; the position is absolute, in root coordinates.
  XTestFakeMotionEvent(client.display(), -1, x, y, 0);
  client.sync();
}

void OtherSeat::click(unsigned button) {
  // A press followed at once by a release, so the button is not left down.
  XTestFakeButtonEvent(client.display(), button, True, 0);
  XTestFakeButtonEvent(client.display(), button, False, 0);
  client.sync();
}

void OtherSeat::key(unsigned long keysym, bool down) {
  Display* d = client.display();
  // The keysym is turned into a keycode through this client's keymap; `down` picks press or
  // release, so a full keystroke takes two calls.
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), down ? True : False, 0);
  client.sync();
}

}  // namespace kv::test_support
