#include "app/machine/x11_connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace kv::machine {

struct X11Connection::BrokenFlag {
  std::atomic<bool> value{false};
};

namespace {

struct TrapEntry {
  Display* display;
  int* first_error;
};

struct ConnectionEntry {
  Display* display;
  std::atomic<bool>* broken;
};

// Xlib has one error handler per process; it finds the trap of the connection at hand here.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<TrapEntry>& traps() {
  static std::vector<TrapEntry> entries;
  return entries;
}
std::vector<ConnectionEntry>& connections() {
  static std::vector<ConnectionEntry> entries;
  return entries;
}

int onProtocolError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(registryMutex());
  auto& list = traps();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->display == display) {
      if (*it->first_error == 0) *it->first_error = event->error_code;
      return 0;
    }
  }
  // An error nobody asked about (for example a window that vanished between listing and
  // reading it): nothing to do, and certainly no reason to end the process.
  return 0;
}

int onConnectionLost(Display*) { return 0; }

void onConnectionLostExit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(onProtocolError);
    XSetIOErrorHandler(onConnectionLost);
  });
}

bool isBrokenDisplay(Display* display) {
  std::lock_guard lock(registryMutex());
  for (const auto& entry : connections()) {
    if (entry.display == display) return entry.broken->load();
  }
  return false;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& display_name) {
  installHandlers();
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display), broken_(std::make_unique<BrokenFlag>()) {
  XSetIOErrorExitHandler(display_, onConnectionLostExit, &broken_->value);
  std::lock_guard lock(registryMutex());
  connections().push_back({display_, &broken_->value});
}

X11Connection::~X11Connection() {
  {
    std::lock_guard lock(registryMutex());
    std::erase_if(connections(), [this](const ConnectionEntry& entry) { return entry.display == display_; });
  }
  if (!isBroken()) {
    XCloseDisplay(display_);
    return;
  }
  // After a lost connection Xlib's internal lock can be left waiting for a reader that never
  // comes, and XCloseDisplay then blocks for ever. Close the socket ourselves and keep the
  // small Display record: a lost X server happens at most a few times in a process's life.
  close(ConnectionNumber(display_));
  static std::mutex lost_mutex;
  static std::vector<Display*> lost;
  std::lock_guard lock(lost_mutex);
  lost.push_back(display_);
}

bool X11Connection::isBroken() const { return broken_->value.load(); }

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  installHandlers();
  std::lock_guard lock(registryMutex());
  traps().push_back({display_, &first_error_});
}

X11ErrorTrap::~X11ErrorTrap() {
  if (!isBrokenDisplay(display_)) XSync(display_, False);  // errors of our requests land here, not elsewhere
  std::lock_guard lock(registryMutex());
  auto& list = traps();
  auto it = std::find_if(list.rbegin(), list.rend(), [this](const TrapEntry& entry) { return entry.first_error == &first_error_; });
  if (it != list.rend()) list.erase(std::next(it).base());
}

int X11ErrorTrap::sync() {
  if (isBrokenDisplay(display_)) return -1;
  XSync(display_, False);
  if (isBrokenDisplay(display_)) return -1;
  std::lock_guard lock(registryMutex());
  const int code = first_error_;
  first_error_ = 0;
  return code;
}

}  // namespace kv::machine
