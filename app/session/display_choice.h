#pragma once

// DisplayChoice: which display the session shares and how, as the user and the viewer choose
// it. It keeps the list of displays the user may pick from (re-read on request once capture is
// allowed; the choice moves to the first one offered when its display is no longer offered),
// and takes the viewer's requests on the shared display: another offered display, or another
// stream scale, restarts the stream at once; ending the viewer's virtual display lets it go and
// restarts the stream after a moment; asking for it to be kept once the viewer leaves is noted
// by the hold; the arrangement takes the rest (modes, matching the viewer, the virtual display).
// A request outside an authorised session is dropped, and so is any but a hold that comes
// before capture runs, while the display is being reconfigured, or that changes nothing. The
// user may end the virtual display at any time: between sessions nothing is restarted.
//
// The session passes the requests on and reads and publishes the choice through the hooks
// (SessionDisplays holds it beside the parts it drives). Hooks may be called from inside any
// call of this class, and from the display list's completion on the main loop.
//
// One per session, on the main loop; a display list read completes into nothing once it is
// destroyed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/display_system.h"
#include "core/display_request.h"
#include "core/stream_scale.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"

namespace kv::machine {
class DisplayCapture;
}  // namespace kv::machine

namespace kv::session {

class DisplayArrangement;
class DisplayHold;
class HostPermissions;
class SessionStream;

class DisplayChoice {
 public:
  // What it works with; all must be set and outlive it.
  struct Services {
    platform::RunLoop* run_loop = nullptr;
    machine::DisplaySystem* display_system = nullptr;
    machine::DisplayCapture* capture = nullptr;  // the displays capture can see
    HostPermissions* permissions = nullptr;
    DisplayArrangement* arrangement = nullptr;
    DisplayHold* hold = nullptr;
    SessionStream* stream = nullptr;
  };

  struct Hooks {
    // A viewer's session is authorised.
    std::function<bool()> in_session;
    // The display the user chose, and the scale the viewer chose.
    std::function<std::uint32_t()> selected_display;
    std::function<void(std::uint32_t)> select_display;
    std::function<core::StreamScale()> stream_scale;
    std::function<void(core::StreamScale)> select_stream_scale;
    // The displays offered to the user; publish_displays is called only with a changed list.
    std::function<const std::vector<machine::CaptureDisplay>&()> displays;
    std::function<void(std::vector<machine::CaptureDisplay>)> publish_displays;
    std::function<void(std::string)> show_error;
  };

  // The display shared until the user picks one: the main screen, else the first with an id,
  // else 0.
  static std::uint32_t firstChoice(const std::vector<machine::SystemScreen>& screens);

  DisplayChoice(Services services, Hooks hooks);
  ~DisplayChoice();
  DisplayChoice(const DisplayChoice&) = delete;
  DisplayChoice& operator=(const DisplayChoice&) = delete;

  // The viewer's request on the display being shared.
  void request(const core::DisplayRequest& request);
  // Re-reads the displays that may be shared (completes on the main loop).
  void refreshDisplays();
  // The user ends the viewer's virtual display; nothing when there is none.
  void endVirtualDisplay();

 private:
  Services services_;
  Hooks hooks_;
  platform::Liveness alive_;
};

}  // namespace kv::session
