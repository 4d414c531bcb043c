#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace kv::machine {

// A private connection to an X server.
//
// Xlib's default handlers end the process on a protocol error or a lost connection; a host
// that loses its display must instead report it and stop capturing. Every connection made
// here therefore has errors collected (see X11ErrorTrap) and a lost server merely marks the
// connection broken: later calls on it fail without effect.
//
// A connection belongs to one thread at a time; each capture thread opens its own.
class X11Connection {
 public:
  // Opens `display_name` (":0", ":1.0", ...); an empty name means the DISPLAY variable.
  // Nothing when the server cannot be reached, with `failure` (when given) saying why: no
  // display named, nothing listening there, or a server that refused the connection.
  static std::unique_ptr<X11Connection> open(const std::string& display_name, std::string* failure = nullptr);

  // True when the server offers the extension (by its protocol name, "XTEST"); otherwise
  // false, with `failure` (when given) naming what `needed_for` lacks.
  bool hasExtension(const char* name, const char* needed_for, std::string* failure) const;

  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* get() const { return display_; }
  // True once the server has gone away; nothing on this connection works after that.
  bool isBroken() const;
  // isBroken() after reading what has already arrived, without waiting: a server that closed
  // the connection is seen without a round trip (which a busy or stopped server would hold up).
  bool isBrokenByNow();

 private:
  explicit X11Connection(Display* display);

  struct BrokenFlag;
  Display* display_;
  std::unique_ptr<BrokenFlag> broken_;
};

// Memory that Xlib handed out, freed with XFree when its owner goes (nothing for null):
//
//   Window* children = nullptr;
//   XQueryTree(display, root, &root_return, &parent, &children, &count);
//   XOwned<Window> owned(children);
struct XFreeDeleter {
  void operator()(void* data) const;
};
template <typename T>
using XOwned = std::unique_ptr<T, XFreeDeleter>;

// Catches the protocol errors of the requests made on one connection while it lives, instead
// of letting them reach the process-wide handler (which only ignores them). Use one around a
// request whose failure must be seen:
//
//   X11ErrorTrap trap(display);
//   XShmGetImage(...);
//   if (trap.sync() != 0) { ...the request failed... }
//
// Traps nest; the innermost one on a connection receives its errors.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far and returns the code of the
  // first error seen since the trap was set (or since the last call), 0 when there was none.
  // A broken connection counts as an error.
  int sync();

 private:
  Display* display_;
  int first_error_ = 0;
};

// A thread that hands every generic event of one extension (by its major opcode) arriving on a
// connection to `handle`, as its event type and data, until stop() or until the server goes.
// Other events are read and dropped. The connection is the thread's while it runs.
class X11EventReader {
 public:
  using Handler = std::function<void(int event_type, const void* data)>;

  X11EventReader() = default;
  ~X11EventReader() { stop(); }
  X11EventReader(const X11EventReader&) = delete;
  X11EventReader& operator=(const X11EventReader&) = delete;

  // False when the thread could not be set up.
  bool start(X11Connection& connection, int opcode, Handler handle);
  // Wakes the thread and waits for it; idempotent.
  void stop();

 private:
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace kv::machine
