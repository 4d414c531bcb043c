/*
 * Records how long the viewer wants its virtual display kept, turns that into a hold when the
 * session ends, and resumes or ends the hold as viewers come back or time passes. Each end of a
 * hold goes through close(), which clears both times and the viewer, publishes the cleared values,
 * and asks the arrangement to let the display go.
 */
#include "app/session/display_hold.h"

#include <utility>

#include "app/session/display_arrangement.h"

namespace kv::session {

DisplayHold::DisplayHold(DisplayArrangement& arrangement, Hooks hooks)
    : arrangement_(arrangement), hooks_(std::move(hooks)) {}

void DisplayHold::ask(std::int64_t seconds, Date now) {
  // Zero or a negative count clears the request. For example, 30 seconds asked at time t keeps the
  // display until t plus 30 seconds.
  if (seconds < 1) {
    state_.asked_until.reset();
  } else {
    state_.asked_until = now.adding(static_cast<double>(seconds));
  }
}

void DisplayHold::sessionEnded(bool allow_hold, Date now) {
  if (allow_hold && state_.asked_until && *state_.asked_until > now && arrangement_.hasVirtualDisplay()) {
    const Date until = *state_.asked_until;
    // The request is used up, so a later session end needs a new one.
    state_.asked_until.reset();
    state_.held_until = until;
    hooks_.publish_until(until);
    state_.viewer_id = hooks_.viewer_id();
    hooks_.publish_viewer_name(hooks_.viewer_name());
    arrangement_.hold(until);
    return;
  }
  // The display goes when it is not held, even if a hold was allowed but had no future time or no
  // virtual display, and also when a held display's session ends without allowing a hold.
  if (!isHeld() || !allow_hold) close();
}

bool DisplayHold::sessionStarted(const std::optional<std::string>& viewer_id) {
  if (!isHeld()) return false;
  // A hold made for a viewer with no id resumes for whoever comes next.
  if (state_.viewer_id && viewer_id != state_.viewer_id) {
    close();
    return true;
  }
  state_.held_until.reset();
  hooks_.publish_until(std::nullopt);
  state_.viewer_id.reset();
  hooks_.publish_viewer_name(std::nullopt);
  arrangement_.resume();
  return false;
}

bool DisplayHold::expire(Date now, bool in_session) {
  // At exactly the held time the hold counts as expired.
  if (!isHeld() || in_session || now < *state_.held_until) return false;
  close();
  return true;
}

void DisplayHold::close() {
  state_.asked_until.reset();
  state_.held_until.reset();
  hooks_.publish_until(std::nullopt);
  state_.viewer_id.reset();
  hooks_.publish_viewer_name(std::nullopt);
  // The released hook is called only when there was a virtual display to let go.
  if (const auto released = arrangement_.closeDynamicDisplay()) hooks_.released(*released);
}

}  // namespace kv::session
