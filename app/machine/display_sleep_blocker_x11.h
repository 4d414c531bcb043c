#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/machine/display_sleep_blocker.h"
#include "platform/worker_queue.h"

namespace kv::machine {

class X11Connection;

// Display sleep on X: while at least one assertion is held, the screen saver is suspended
// (MIT-SCREEN-SAVER suspend) and DPMS is switched off when the server has it. The last release
// resumes the screen saver and puts DPMS back as it was found when the first assertion was
// taken. The connection that suspends is held while any assertion is held: the server lifts
// the suspension itself should this process end without releasing.
//
// A server without the screen-saver extension (asked once, when the blocker is made) refuses
// every assertion. Otherwise create() and release() return at once: the server is told on a
// queue of the blocker's own, in order, and a suspension it refuses is logged there.
class DisplaySleepBlockerX11 : public DisplaySleepBlocker {
 public:
  // An empty name means the DISPLAY variable.
  explicit DisplaySleepBlockerX11(std::string display_name);
  // Releases whatever is still held, and waits until the server was told.
  ~DisplaySleepBlockerX11() override;
  DisplaySleepBlockerX11(const DisplaySleepBlockerX11&) = delete;
  DisplaySleepBlockerX11& operator=(const DisplaySleepBlockerX11&) = delete;

  std::optional<std::uint32_t> create(const std::string& reason) override;
  void release(std::uint32_t id) override;

  std::size_t heldCount() const { return held_.size(); }

 private:
  // On the queue.
  void suspend();
  void restore();

  const std::string display_name_;
  bool has_saver_ = false;
  std::set<std::uint32_t> held_;
  std::uint32_t next_id_ = 1;
  // The queue's own.
  std::unique_ptr<X11Connection> connection_;  // open while anything is held
  bool dpms_was_enabled_ = false;
  // Last: destroyed first, it finishes its tasks while what they use is still there.
  platform::SerialQueue queue_{"kestrelvane.display-sleep"};
};

}  // namespace kv::machine
