/*
 * Keeps an X server's screen saver and DPMS from blanking the display while at least one assertion
 * is held. create() and release() only update the held ids on the caller's thread. When the count
 * goes from zero to one, or back to zero, they post suspend() or restore() to queue_. Only those
 * queued tasks touch connection_ and dpms_was_enabled_. Because queue_ runs tasks in order, a
 * restore is always seen after the suspend it undoes.
 */
#include "app/machine/display_sleep_blocker_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "app/machine/x11_connection.h"
#include "platform/log.h"

namespace kv::machine {

// The probe uses a connection that closes when the block ends. If the server can't be reached,
// has_saver_ stays false and every create() is refused.
DisplaySleepBlockerX11::DisplaySleepBlockerX11(std::string display_name) : display_name_(std::move(display_name)) {
  if (const auto connection = X11Connection::open(display_name_)) {
    int event_base = 0, error_base = 0;
    has_saver_ = XScreenSaverQueryExtension(connection->get(), &event_base, &error_base) == True;
  }
}

DisplaySleepBlockerX11::~DisplaySleepBlockerX11() {
  if (!held_.empty()) queue_.post([this] { restore(); });
}

std::optional<std::uint32_t> DisplaySleepBlockerX11::create(const std::string&) {
  if (!has_saver_) return std::nullopt;
  // Only the first assertion posts suspend(). For example, create, create, release, release posts
  // one suspend() and one restore().
  if (held_.empty()) queue_.post([this] { suspend(); });
  const std::uint32_t id = next_id_++;
  // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so the next id is 1.
  if (next_id_ == 0) next_id_ = 1;  // 0 is never handed out
  held_.insert(id);
  return id;
}

void DisplaySleepBlockerX11::release(std::uint32_t id) {
  // erase() returns 0 for an id that isn't held, so a repeated release can't post a second
  // restore().
  if (held_.erase(id) == 0) return;
  if (held_.empty()) queue_.post([this] { restore(); });
}

void DisplaySleepBlockerX11::suspend() {
  std::string failure;
  // Each suspension opens its own connection. connection_ keeps it only on success, so that it
  // stays open while anything is held.
  auto connection = X11Connection::open(display_name_, &failure);
  if (!connection) {
    platform::logWarning("keep-awake", "the display may sleep: {}", failure);
    return;
  }
  Display* display = connection->get();
  X11ErrorTrap trap(display);
  XScreenSaverSuspend(display, True);
  // Cleared first so that a server without DPMS never gets DPMSEnable() from restore().
  dpms_was_enabled_ = false;
  int dpms_event = 0, dpms_error = 0;
  if (DPMSQueryExtension(display, &dpms_event, &dpms_error) && DPMSCapable(display)) {
    CARD16 level = 0;
    BOOL enabled = False;
    if (DPMSInfo(display, &level, &enabled)) {
      dpms_was_enabled_ = enabled == True;
      if (dpms_was_enabled_) DPMSDisable(display);
    }
  }
  if (trap.sync() != 0) {
    // The connection's end lifts the suspension.
    platform::logWarning("keep-awake", "the display may sleep: the X server refused to suspend its screen saver");
    return;
  }
  connection_ = std::move(connection);
}

void DisplaySleepBlockerX11::restore() {
  // If suspend() failed, connection_ is empty and nothing is sent to the server.
  if (connection_ && !connection_->isBroken()) {
    Display* display = connection_->get();
    X11ErrorTrap trap(display);
    XScreenSaverSuspend(display, False);
    if (dpms_was_enabled_) DPMSEnable(display);
    trap.sync();
  }
  dpms_was_enabled_ = false;
  connection_.reset();
}

}  // namespace kv::machine
