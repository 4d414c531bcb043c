#pragma once

// SessionStream: the stream of the authorised session. It starts the capture of the selected
// display for a session (a virtual display that was just made is tried again every quarter of a
// second, up to 12 times, as it needs a moment before it can be captured), restarts it on
// request (a display, mode or scale change, the viewer now drawing the pointer itself) with the
// display marked as being reconfigured until the new capture runs, and tells a viewer that
// controls displays the display state and, once per display and session, the desktop picture.
//
// The session that owns it says which session is authorised and with which settings, and hears
// through the hooks when a restart begins (input stops), when capture runs with its geometry and
// when it could not start. A start overtaken by a later one (a restart) leaves the outcome to
// that later start. Hooks may be called from inside any call of this class.
//
// One per session, on the main loop; nothing it started runs once it is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/display_capture.h"
#include "app/machine/display_system.h"
#include "core/desktop_geometry.h"
#include "core/host_display_state.h"
#include "core/stream_profile.h"
#include "core/stream_scale.h"
#include "platform/bytes.h"
#include "platform/encoding.h"
#include "platform/executor.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"

namespace kv::machine {
class CursorWatcher;
class DesktopSnapshotter;
}  // namespace kv::machine

namespace kv::session {

class DisplayArrangement;

struct SessionStreamState {
  // What capture runs with since it last started; nothing before the first start of a session.
  std::optional<core::DisplayGeometry> geometry;
  // Counts every start: a geometry of an older start is told apart.
  std::uint64_t geometry_revision = 0;
  // The pointer is drawn into the frames (the viewer does not draw it itself).
  bool captured_with_cursor = true;
  // The display is being changed or the stream restarted: input and layout checks wait.
  bool is_reconfiguring = false;
  // Displays whose desktop picture this session sent (or tried to).
  std::set<std::uint32_t> sent_wallpapers;
  std::vector<platform::ScheduledTask> restart_tasks;
  platform::ScheduledTask capture_retry_task;
};

class SessionStream {
 public:
  static constexpr int kCaptureRetriesWithVirtualDisplay = 12;
  static constexpr double kCaptureRetryDelay = 0.25;
  static constexpr int kWallpaperMaxWidth = 480;

  // What it works with; all but the snapshotter must be set and outlive it.
  struct Services {
    platform::RunLoop* run_loop = nullptr;
    machine::DisplaySystem* display_system = nullptr;
    std::shared_ptr<machine::CaptureSource> capture_source;  // a display's bounds
    machine::DisplayCapture* capture = nullptr;
    machine::CursorWatcher* cursor_watcher = nullptr;
    machine::DesktopSnapshotter* snapshotter = nullptr;  // optional: no desktop pictures
    DisplayArrangement* arrangement = nullptr;
    // Where the display state sent to the viewer is read: the display system's questions are
    // round trips to the display server. None: at once on the main loop (unit tests).
    platform::Executor* display_work = nullptr;
  };

  // What the user chose to share and how.
  struct Settings {
    std::uint32_t display_id = 0;
    core::StreamProfile profile;
    core::StreamScale scale = core::StreamScale::balanced;
  };

  struct Hooks {
    // The authorised session's epoch; nothing between sessions.
    std::function<std::optional<platform::Uuid>()> epoch;
    std::function<Settings()> settings;
    // A restart begins: input stops (the session marks the display as reconfiguring through
    // setReconfiguring, unless it already is).
    std::function<void()> begin_reconfiguration;
    // Capture runs with `geometry`: input and the viewer take it, the session streams.
    std::function<void(const core::DisplayGeometry&)> started;
    // Capture could not start (not overtaken by a later start).
    std::function<void()> failed;
    // What the viewer can do, and what it is sent.
    std::function<bool()> viewer_draws_cursor;
    std::function<bool()> viewer_controls_displays;
    std::function<void(const core::HostDisplayState&)> send_display_state;
    std::function<void(const Bytes&)> send_wallpaper;
  };

  SessionStream(Services services, Hooks hooks);
  ~SessionStream();
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  const SessionStreamState& state() const { return state_; }
  bool isReconfiguring() const { return state_.is_reconfiguring; }
  void setReconfiguring(bool reconfiguring) { state_.is_reconfiguring = reconfiguring; }

  // Starts capture for the session `epoch`; `done` runs once it started, failed or was overtaken,
  // and at once when `epoch` is no longer the authorised one.
  void start(const platform::Uuid& epoch, std::function<void()> done = {});
  // Restarts the authorised session's stream after `delay_ms` (on the loop's next turn when
  // below 1); the display counts as reconfiguring until the new capture started.
  void restart(int delay_ms);
  // The viewer took display control: it gets the display state and the desktop picture, and
  // capture starts again without the pointer when the viewer now draws it.
  void viewerTookDisplayControl();
  void sendDisplayState();
  void sendWallpaperOnce();
  // The desktop picture of `display_id` may be sent again (the display went away).
  void forgetWallpaper(std::uint32_t display_id) { state_.sent_wallpapers.erase(display_id); }
  // The session ended: pending restarts are dropped, the pictures may be sent again, and the
  // display is no longer reconfiguring.
  void endSession();
  // Forgets the geometry (capture stopped).
  void forgetGeometry() { state_.geometry.reset(); }

  // What a look at the shared display's place on the desktop found.
  enum class Layout {
    unchanged,  // or not looked at: no capture runs, or the display is being reconfigured
    restarted,  // the viewer's virtual display has new bounds: the stream started again
    lost,       // any other display moved or changed size, or the display is gone
  };
  // Compares the shared display's bounds with those capture runs with; the owner ends the
  // session on `lost`.
  Layout checkLayout();

 private:
  void startCapture(int retries_left, std::function<void(machine::DisplayCapture::StartResult)> done);

  Services services_;
  Hooks hooks_;
  platform::RunLoop& loop_;
  SessionStreamState state_;
  platform::Liveness alive_;
};

}  // namespace kv::session
