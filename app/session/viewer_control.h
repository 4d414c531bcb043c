#pragma once

// ViewerControl: the viewer's hold on this machine's input. A viewer in session takes control
// with a lease (until then its other input is dropped) and must keep renewing it; a lease that
// lapses stops the session, keeping a held virtual display ("the viewer stopped responding").
// An authenticated viewer has 10 s to take control, and 30 s to take it again after the route
// changed or the display was reconfigured, or the session stops. Commands run only under an
// active lease and while input is allowed. What the viewer held is let go whenever control
// pauses, the person at the machine uses it, or the geometry changes.
//
// The session that owns it routes the session's input here, and hears through the hook when
// control ends the session. The hook may be called from inside input() and check().
//
// One per session, on the main loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/desktop_geometry.h"
#include "core/input_event.h"
#include "core/input_lease.h"
#include "core/mac_command.h"
#include "platform/encoding.h"

namespace kv::machine {
class RemoteInputController;
}

namespace kv::session {

struct ViewerControlState {
  // The viewer's lease, from its first lease event in a session.
  std::optional<core::InputAuthority> authority;
  // When the viewer must have taken control by (the loop's uptime); nothing once it did.
  std::optional<double> deadline;
};

class ViewerControl {
 public:
  static constexpr double kFirstControlSeconds = 10;
  static constexpr double kRerouteControlSeconds = 30;
  static constexpr double kLeaseDuration = 2.0;

  struct Hooks {
    // Control ended the session, for the reason `text`; `allow_display_hold`: a virtual display
    // may be held for the viewer's return.
    std::function<void(const std::string& text, bool allow_display_hold)> stop;
  };

  ViewerControl(machine::RemoteInputController& input, Hooks hooks);

  const ViewerControlState& state() const { return state_; }

  // The viewer was authenticated at `now`: it has 10 s to take control.
  void expectFirstControl(double now);
  // Control pauses at `now` (a new route, a display reconfigured): what the viewer held is let
  // go, its lease ends, and a viewer in session has 30 s to take control again.
  void pause(double now, bool in_session);
  // An input event of the session `epoch` on the geometry of `geometry_revision`, at `now`.
  void input(const core::InputEvent& event, const platform::Uuid& epoch, std::uint64_t geometry_revision, double now);
  void command(core::MacCommand command, bool input_allowed);
  // Capture runs with `geometry`: input is let go and follows it.
  void takeGeometry(const core::DisplayGeometry& geometry);
  // Lets go of whatever the viewer holds (the lease stays).
  void releaseAll();
  // The session ended: input let go, lease and deadline gone.
  void end();
  // The watchdog's check at `now`: a passed deadline or a lapsed lease stops the session
  // (through the hook) and answers true.
  bool check(double now);

 private:
  machine::RemoteInputController& input_;
  Hooks hooks_;
  ViewerControlState state_;
};

}  // namespace kv::session
