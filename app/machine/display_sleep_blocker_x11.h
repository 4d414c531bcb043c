#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/machine/display_sleep_blocker.h"

namespace kv::machine {

class X11Connection;

// Display sleep on X: while at least one assertion is held, the screen saver is suspended
// (MIT-SCREEN-SAVER suspend) and DPMS is switched off when the server has it. The last release
// resumes the screen saver and puts DPMS back as it was found when the first assertion was
// taken. The connection that suspends is held while any assertion is held: the server lifts
// the suspension itself should this process end without releasing.
//
// A server without the screen-saver extension refuses every assertion.
class DisplaySleepBlockerX11 : public DisplaySleepBlocker {
 public:
  // An empty name means the DISPLAY variable.
  explicit DisplaySleepBlockerX11(std::string display_name);
  // Releases whatever is still held.
  ~DisplaySleepBlockerX11() override;
  DisplaySleepBlockerX11(const DisplaySleepBlockerX11&) = delete;
  DisplaySleepBlockerX11& operator=(const DisplaySleepBlockerX11&) = delete;

  std::optional<std::uint32_t> create(const std::string& reason) override;
  void release(std::uint32_t id) override;

  std::size_t heldCount() const { return held_.size(); }

 private:
  void restore();

  std::string display_name_;
  std::unique_ptr<X11Connection> connection_;  // open while anything is held
  std::set<std::uint32_t> held_;
  std::uint32_t next_id_ = 1;
  bool dpms_was_enabled_ = false;
};

}  // namespace kv::machine
