// DisplayChoice: the display list, the viewer's display requests and the virtual display ended
// on the user's request.

#include "app/session/display_choice.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/machine/display_capture.h"
#include "app/machine/mac_display_modes.h"
#include "app/session/display_arrangement.h"
#include "app/session/display_hold.h"
#include "app/session/host_permissions.h"
#include "app/session/session_stream.h"
#include "app/session/session_texts.h"
#include "app/session/shareable_displays.h"
#include "platform/main_thread.h"

namespace kv::session {

namespace {

// How long a stream waits after the virtual display went before it starts again on another.
constexpr int kRestartAfterVirtualDisplayMs = 800;

}  // namespace

// Screens without an id are skipped; the main screen wins at once, even when it comes later in the
// list, or else the first screen with an id is used. For example, screens with ids 3 and then 5
// (main) give 5, ids 3 and 5 with no main give 3, and an empty list gives 0.
std::uint32_t DisplayChoice::firstChoice(const std::vector<machine::SystemScreen>& screens) {
  std::optional<std::uint32_t> first;
  for (const auto& screen : screens) {
    if (!screen.display_id) continue;
    if (screen.is_main) return *screen.display_id;
    if (!first) first = screen.display_id;
  }
  return first.value_or(0);
}

DisplayChoice::DisplayChoice(Services services, Hooks hooks)
    : services_(std::move(services)), hooks_(std::move(hooks)) {}

DisplayChoice::~DisplayChoice() { alive_.end(); }

void DisplayChoice::request(const core::DisplayRequest& request) {
  // A hold is handled before the geometry and reconfiguring checks, so it is noted even before
  // capture runs or while the display changes; a hold request with no seconds does nothing.
  if (!hooks_.in_session()) return;
  using Action = core::DisplayRequest::Action;
  SessionStream& stream = *services_.stream;
  if (request.action == Action::hold_dynamic) {
    if (request.hold_seconds) services_.hold->ask(*request.hold_seconds, services_.run_loop->now());
    return;
  }
  const auto& geometry = stream.state().geometry;
  // No geometry means capture is not running yet, so there is no shared display to act on.
  if (!geometry || stream.isReconfiguring()) return;
  const std::uint32_t display_id = geometry->display_id;

  switch (request.action) {
    case Action::set_stream_scale: {
      if (!request.stream_scale || *request.stream_scale == hooks_.stream_scale()) return;
      hooks_.select_stream_scale(*request.stream_scale);
      // The new scale is stored through the hook before the stream restarts with no delay.
      stream.restart(0);
      return;
    }
    case Action::set_display: {
      if (!request.display_id || *request.display_id == display_id) return;
      const auto offered = machine::MacDisplayModes::displays(*services_.display_system);
      const bool listed = std::any_of(offered.begin(), offered.end(),
                                      [&](const core::MacDisplay& d) { return d.id == *request.display_id; });
      // Only an id from the machine's own display list is taken; any other id is dropped.
      if (!listed) return;
      hooks_.select_display(*request.display_id);
      stream.restart(0);
      return;
    }
    case Action::end_dynamic: {
      if (!services_.arrangement->hasVirtualDisplay()) return;
      // Closing the hold lets the virtual display go through the arrangement. The restart waits so
      // the stream starts again on another display only after the virtual one is gone.
      services_.hold->close();
      stream.restart(kRestartAfterVirtualDisplayMs);
      return;
    }
    default:
      // The arrangement gets the id of the display being shared now, read from the stream's
      // geometry.
      services_.arrangement->handleRequest(request, display_id);
      return;
  }
}

void DisplayChoice::refreshDisplays() {
  KV_ASSERT_MAIN_THREAD();
  // Permissions are refreshed first, so a grant made since the last check counts; without capture
  // permission the list is not read at all.
  services_.permissions->refresh(false);
  if (!services_.permissions->capture_allowed.get()) return;
  machine::DisplaySystem& system = *services_.display_system;
  const auto hardware = machine::MacDisplayModes::hardwareDisplays(system);
  const auto screens = system.screens();
  services_.capture->availableDisplays(
      alive_.whileAlive([this, hardware, screens](machine::CaptureResult<std::vector<machine::CaptureDisplay>> result) {
        const auto* listed = std::get_if<std::vector<machine::CaptureDisplay>>(&result);
        if (!listed) {
          // On a failed read the published list and the choice stay as they were.
          hooks_.show_error(texts::kCouldNotListDisplays);
          return;
        }
        const auto offered = shareableDisplays(*listed, screens, hardware);
        const auto same = [](const machine::CaptureDisplay& a, const machine::CaptureDisplay& b) {
          return a.display_id == b.display_id && a.frame == b.frame && a.pixel_size == b.pixel_size;
        };
        const auto& shown = hooks_.displays();
        // The four-iterator std::equal also compares lengths, and order counts, so the same
        // displays in another order are published again.
        if (!std::equal(offered.begin(), offered.end(), shown.begin(), shown.end(), same)) {
          hooks_.publish_displays(offered);
        }
        // This runs even when the list did not change, so a choice whose display went is still
        // corrected.
        if (const auto reselected = reselectedDisplay(offered, hooks_.selected_display())) {
          hooks_.select_display(*reselected);
        }
      }));
}

void DisplayChoice::endVirtualDisplay() {
  KV_ASSERT_MAIN_THREAD();
  if (!services_.arrangement->hasVirtualDisplay()) return;
  // The cancellation is noted before the display goes, so the next display state tells the viewer.
  services_.arrangement->noteCancelled();
  services_.hold->close();
  if (!hooks_.in_session()) {
    // Between sessions nothing restarts, and only the reconfiguring flag is cleared.
    services_.stream->setReconfiguring(false);
  } else {
    services_.stream->restart(kRestartAfterVirtualDisplayMs);
  }
}

}  // namespace kv::session
