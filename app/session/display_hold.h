#pragma once

// DisplayHold: the viewer's virtual display kept while the viewer is away. The viewer says how
// long it wants it kept (under a second: not at all). When its session ends in a way that allows
// a hold, before that time and with a virtual display there, the display is held until then for
// that viewer (an account device by its id) instead of going. The same viewer coming back
// resumes it; another viewer, the time passing with nobody back, or the user ends it.
//
// The session that owns it publishes what it hears through the hooks (until when, and for whom)
// and tells it when a session ends, starts, or another device asks to connect. Hooks may be
// called from inside any call of this class.
//
// One per session, on the main loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/date.h"

namespace kv::session {

class DisplayArrangement;

struct DisplayHoldState {
  // How long the viewer in session asked its virtual display to be kept once it leaves.
  std::optional<Date> asked_until;
  // The display is held until then, for this viewer (its account device id, when it has one).
  std::optional<Date> held_until;
  std::optional<std::string> viewer_id;
};

class DisplayHold {
 public:
  struct Hooks {
    std::function<void(std::optional<Date>)> publish_until;
    std::function<void(std::optional<std::string>)> publish_viewer_name;
    // The viewer in session: its account device id (none for a viewer without one), its name.
    std::function<std::optional<std::string>()> viewer_id;
    std::function<std::string()> viewer_name;
    // The virtual display went; its id.
    std::function<void(std::uint32_t)> released;
  };

  // `arrangement` must outlive it.
  DisplayHold(DisplayArrangement& arrangement, Hooks hooks);

  const DisplayHoldState& state() const { return state_; }
  bool isHeld() const { return state_.held_until.has_value(); }

  // The viewer in session asks for its display to be kept `seconds` once it leaves.
  void ask(std::int64_t seconds, Date now);
  // The session ended at `now`: the display is held when `allow_hold`, asked for and there;
  // otherwise it goes, unless it is already held and `allow_hold`.
  void sessionEnded(bool allow_hold, Date now);
  // A session starts for the account device `viewer_id` (none: a viewer without one): a held
  // display resumes for its own viewer and goes for another. True when it went.
  bool sessionStarted(const std::optional<std::string>& viewer_id);
  // The time passed with nobody back (`in_session`: a viewer is back). True when it went.
  bool expire(Date now, bool in_session);
  // Ends the hold and lets the virtual display go.
  void close();

 private:
  DisplayArrangement& arrangement_;
  Hooks hooks_;
  DisplayHoldState state_;
};

}  // namespace kv::session
