#pragma once

// SessionDisplays: the displays of a session as one part. It owns the stream of the shared
// display (SessionStream), the arrangement of this machine's screens for the viewer
// (DisplayArrangement), the viewer's virtual display held while the viewer is away
// (DisplayHold) and the choice of what is shared (DisplayChoice), and lets them reach each other
// directly:
// - a change the arrangement makes restarts the stream or tells the viewer the new state;
// - a reconfiguration, begun by the arrangement or by a stream restart, marks the display as
//   being reconfigured once, and input stops (input_paused);
// - a held display that resumes for its viewer stays; one that goes (another viewer, its time
//   passed, another device took over) is no longer being reconfigured;
// - a virtual display that went may have its desktop picture sent again;
// - the person at the machine ending the virtual display (overlay, held Escape) ends it as the
//   user does.
//
// The session that owns it fills, in each part's hooks, what that part asks of the session, as
// the part's own header describes; the hooks that reach another of the four are filled here
// and must be left empty. It says when a session starts and ends.
//
// One per session, on the main loop. Destroying it ends the stream first and the arrangement
// (which waits for its window work) last; nothing any of the four started runs afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session/display_arrangement.h"
#include "app/session/display_choice.h"
#include "app/session/display_hold.h"
#include "app/session/session_stream.h"
#include "platform/date.h"
#include "platform/liveness.h"

namespace kv::machine {
class CursorWatcher;
class DesktopSnapshotter;
class DisplayCapture;
}  // namespace kv::machine

namespace kv::session {

class HostPermissions;

class SessionDisplays {
 public:
  // What the four work with: the arrangement's services (its loop, display system and capture
  // source serve the others too), and the rest of what the stream and the choice need. All but
  // the snapshotter must be set and outlive it.
  struct Services {
    DisplayArrangement::Services arrangement;
    machine::DisplayCapture* capture = nullptr;
    machine::CursorWatcher* cursor_watcher = nullptr;
    machine::DesktopSnapshotter* snapshotter = nullptr;  // optional: no desktop pictures
    HostPermissions* permissions = nullptr;
    platform::Executor* display_work = nullptr;  // see SessionStream::Services
  };

  struct Hooks {
    // Filled here: begin_reconfiguration, set_reconfiguring, restart_stream, send_display_state
    // and end_requested.
    DisplayArrangement::Hooks arrangement;
    // Filled here: released.
    DisplayHold::Hooks hold;
    // Filled here: begin_reconfiguration.
    SessionStream::Hooks stream;
    DisplayChoice::Hooks choice;
    // A reconfiguration begins: input stops. `already`: the display was being reconfigured
    // already, and only what the viewer holds is let go.
    std::function<void(bool already)> input_paused;
  };

  SessionDisplays(Services services, Hooks hooks);
  ~SessionDisplays();
  SessionDisplays(const SessionDisplays&) = delete;
  SessionDisplays& operator=(const SessionDisplays&) = delete;

  SessionStream& stream() { return *stream_; }
  const SessionStream& stream() const { return *stream_; }
  DisplayArrangement& arrangement() { return *arrangement_; }
  const DisplayArrangement& arrangement() const { return *arrangement_; }
  const DisplayHold& hold() const { return *hold_; }
  DisplayChoice& choice() { return *choice_; }

  // A session starts for the account device `viewer_id` (none: a viewer without one): a held
  // display resumes for its own viewer and goes for another.
  void sessionStarted(const std::optional<std::string>& viewer_id);
  // The session ended at `now`: the virtual display is held (when `allow_hold` and asked for)
  // or goes, pending restarts are dropped and switched modes go back.
  void sessionEnded(bool allow_hold, Date now);
  // The hold's time may have passed at `now` with nobody back (`in_session`: a viewer is back).
  void expireHold(Date now, bool in_session);
  // Another device takes the machine over: a held display goes.
  void releaseHold();

 private:
  void beginReconfiguration();

  std::unique_ptr<DisplayArrangement> arrangement_;
  std::unique_ptr<DisplayHold> hold_;
  std::unique_ptr<SessionStream> stream_;
  std::unique_ptr<DisplayChoice> choice_;
  std::function<void(bool)> input_paused_;
  platform::Liveness alive_;
};

}  // namespace kv::session
