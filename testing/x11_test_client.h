#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Xlib's macros (None, Bool, Status, ...) clash with GoogleTest's names, so this header names
// only the types it needs; tests include <gtest/gtest.h> before any X header.
typedef struct _XDisplay Display;
typedef unsigned long Window;

namespace kv::test_support {

double monotonicSeconds();

// A separate X client for tests: draws known pictures, defines monitors and modes, and
// watches what input reaches its windows, as any other application on the desktop would.
class X11TestClient {
 public:
  explicit X11TestClient(const std::string& display_name);  // throws std::runtime_error
  ~X11TestClient();
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  Display* display() const { return display_; }
  Window root() const;
  void sync();

  // A window that no window manager touches, mapped at once and filled with `rgb` (0xRRGGBB).
  Window createWindow(int x, int y, int width, int height, unsigned long rgb);
  void fillRectangle(Window window, int x, int y, int width, int height, unsigned long rgb);
  void moveWindow(Window window, int x, int y);
  // A desktop picture as wallpaper setters leave it: a pixmap named by the root window's
  // properties, each pixel `rgb(x, y)` (0xRRGGBB). The pixmap lives as long as this client.
  unsigned long publishWallpaper(int width, int height, const std::function<std::uint32_t(int x, int y)>& rgb);

  // Defines (or redefines) a RandR monitor without an output behind it.
  void setMonitor(const std::string& name, int x, int y, int width, int height);
  void deleteMonitor(const std::string& name);
  // Adds a mode of this size to the screen's single output; returns its id.
  unsigned long addMode(const std::string& name, int width, int height, double refresh_hz);
  // The root window's current size.
  std::pair<int, int> screenSize();

 private:
  Display* display_;
};

// Another application's window, as a window manager would manage it (not override-redirect):
// WM_CLASS class `app_class`, _NET_WM_PID `pid`, _NET_WM_NAME `title`, mapped where it asks to
// be, filled with a plain colour.
Window createAppWindow(Display* display, int x, int y, int width, int height, long pid, const char* app_class,
                       const std::string& title);

// One key, button or pointer event seen by an InputObserver.
struct ObservedEvent {
  int type = 0;  // Xlib's KeyPress, KeyRelease, ButtonPress, ButtonRelease or MotionNotify
  unsigned long keysym = 0;  // keys: resolved with the keyboard mapping current when it arrived
  unsigned int keycode = 0;
  unsigned int button = 0;
  unsigned int state = 0;  // modifier and button mask at the time of the event
  int x = 0;               // root coordinates
  int y = 0;
};

// A full-screen window of a client of its own that holds the keyboard focus and records the
// input that reaches it, keeping its keyboard mapping fresh as it changes.
class InputObserver {
 public:
  explicit InputObserver(const std::string& display_name);
  ~InputObserver();

  // Reads what has arrived until `predicate` holds for the events so far or `timeout_seconds`
  // pass; returns whether it held.
  template <typename Predicate>
  bool waitFor(Predicate predicate, double timeout_seconds = 10.0) {
    const double deadline = monotonicSeconds() + timeout_seconds;
    for (;;) {
      pump();
      if (predicate(events_)) return true;
      if (monotonicSeconds() > deadline) return false;
      waitForInput(0.01);
    }
  }
  // Everything received so far.
  const std::vector<ObservedEvent>& events() { pump(); return events_; }
  void clear() { pump(); events_.clear(); }
  // The text typed so far: the characters of the key presses, as UTF-8.
  std::string typedText();

  Window window() const { return window_; }

 private:
  void pump();
  void waitForInput(double seconds);

  X11TestClient client_;
  Window window_ = 0;
  std::vector<ObservedEvent> events_;
};

// Drawing that goes on while this lives, as a busy application's: a thread calls `draw(step)`
// with step 0, 1, 2 … and waits `pause` after each, until this is destroyed (which waits for the
// step under way).
class DrawingLoop {
 public:
  DrawingLoop(std::function<void(unsigned long step)> draw, std::chrono::milliseconds pause)
      : thread_([this, draw = std::move(draw), pause] {
          for (unsigned long step = 0; going_; ++step) {
            draw(step);
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~DrawingLoop() {
    going_ = false;
    thread_.join();
  }
  DrawingLoop(const DrawingLoop&) = delete;
  DrawingLoop& operator=(const DrawingLoop&) = delete;

 private:
  std::atomic<bool> going_{true};
  std::thread thread_;
};

// Idle clients that take every free place in the server's client table (start the server with
// "-maxclients 64" to keep them few) and give them back when this goes: while it lives, a new
// connection to the server is refused.
class FullClientTable {
 public:
  explicit FullClientTable(const std::string& display_name);  // throws std::runtime_error
  ~FullClientTable();
  FullClientTable(const FullClientTable&) = delete;
  FullClientTable& operator=(const FullClientTable&) = delete;

  std::size_t taken() const { return clients_.size(); }

 private:
  std::vector<Display*> clients_;
};

// The Unicode character a keysym stands for, or 0.
std::uint32_t keysymToCodePoint(unsigned long keysym);

// A client whose XTest input goes through an XInput master pair of its own, named `name`: input
// from elsewhere, as a mouse and keyboard at the machine would give, not the host's injection.
class OtherSeat {
 public:
  OtherSeat(const std::string& display_name, const std::string& name);

  void moveTo(int x, int y);
  void click(unsigned button);  // press and release where the pointer is
  void key(unsigned long keysym, bool down);
  void tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
  }

  X11TestClient client;
};

}  // namespace kv::test_support
