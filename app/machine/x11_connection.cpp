#include "app/machine/x11_connection.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Whether a local display (":N" or ":N.S") has a server listening on its socket: 0 when one
// answers or the name is not a local one, else the errno of the connection attempt.
int localServerSocketError(const std::string& name) {
  if (name.empty() || name[0] != ':') return 0;
  const std::string number = name.substr(1, name.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return 0;
  const std::string path = "/tmp/.X11-unix/X" + number;
  int error = 0;
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
    ::close(fd);
    if (error == 0) return 0;
  }
  return error;
}

std::string openFailure(const std::string& display_name) {
  const char* variable = std::getenv("DISPLAY");
  const std::string name = display_name.empty() ? (variable ? variable : "") : display_name;
  if (name.empty()) return "no display was named and DISPLAY is not set";
  if (const int error = localServerSocketError(name)) {
    return "no X server listens at " + name + " (" + std::strerror(error) + ")";
  }
  return "the X server at " + name + " refused the connection (for example its client table is full, or this user is "
         "not authorised)";
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::string& display_name, std::string* failure) {
  installHandlers();
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) {
    if (failure) *failure = openFailure(display_name);
    return nullptr;
  }
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

bool X11Connection::hasExtension(const char* name, const char* needed_for, std::string* failure) const {
  int opcode = 0, event_base = 0, error_base = 0;
  if (XQueryExtension(display_, name, &opcode, &event_base, &error_base)) return true;
  if (failure) *failure = std::string(needed_for) + " needs the " + name + " extension, which the X server lacks";
  return false;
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

bool X11Connection::isBrokenByNow() {
  // Reads without blocking; an end of the stream reaches the lost-connection handler.
  if (!isBroken()) XEventsQueued(display_, QueuedAfterReading);
  return isBroken();
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  installHandlers();
  std::lock_guard lock(registryMutex());
  traps().push_back({display_, &first_error_});
}

void XFreeDeleter::operator()(void* data) const { XFree(data); }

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

bool X11EventReader::start(X11Connection& connection, int opcode, Handler handle) {
  stop();
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  thread_ = std::thread([&connection, opcode, handle = std::move(handle), wake_fd = wake_fd_] {
    Display* display = connection.get();
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
        handle(cookie->evtype, cookie->data);
        XFreeEventData(display, cookie);
      }
      if (connection.isBroken()) return;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  });
  return true;
}

void X11EventReader::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) close(std::exchange(wake_fd_, -1));
}

}  // namespace kv::machine
