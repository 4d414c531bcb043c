#pragma once

// DisplayArrangement: how this machine's screens are arranged for the viewer. It switches a
// display's mode on the viewer's request and puts the original modes back, makes the viewer's
// own virtual display and searches for a size at which it shows twice its points in pixels,
// keeps the virtual display as the only screen in use (the machine's own screens covered,
// local input taken away, the pointer hidden, other applications' windows kept on it and put
// back afterwards), and lets a virtual display go once the windows are back.
//
// The session that owns it decides when: it passes the viewer's requests on, and hears through
// the hooks what the arrangement needs of the stream (a restart, a display state sent, the
// shared display changed) and what the interface shows (the line describing the virtual
// display, an error). Hooks may be called from inside any call of this class.
//
// One per session, on the main loop. Window work runs in the background; destroying the
// arrangement waits for it, and nothing it posted runs afterwards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/machine/capture_source.h"
#include "app/machine/display_system.h"
#include "app/machine/pointer_visibility.h"
#include "core/display_request.h"
#include "core/dynamic_display_state.h"
#include "core/host_display_state.h"
#include "platform/date.h"
#include "platform/encoding.h"
#include "platform/generation.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "platform/worker_queue.h"

namespace kv::machine {
class CorralWindowSystem;
class LocalInputBlocker;
class LocalInputDevices;
class PointerHider;
class ScreenOverlay;
class VirtualDisplay;
class VirtualDisplayFactory;
class WindowCorral;
}  // namespace kv::machine

namespace kv::session {

// What the arrangement holds of the screens, in one place.
struct DisplayArrangementState {
  // Modes a display had before the viewer switched it; each goes back when the session ends.
  std::map<std::uint32_t, machine::DisplayMode> original_modes;
  // The viewer's virtual display and what it was asked to be.
  std::unique_ptr<machine::VirtualDisplay> virtual_display;
  std::optional<core::DynamicDisplayState> dynamic_state;
  // The display shared before the virtual display took its place.
  std::optional<std::uint32_t> display_before_dynamic;
  // Told to the viewer once, with the next display state.
  bool dynamic_failed = false;
  bool dynamic_cancelled = false;
  // The virtual display is the only screen in use.
  bool is_only_screen = false;
  // Changes with every new request for the virtual display: steps of an older one stop.
  platform::Generation generation;
};

class DisplayArrangement {
 public:
  // What the arrangement works with. Pointers marked optional may be null; the rest must
  // outlive it.
  struct Services {
    platform::RunLoop* run_loop = nullptr;
    machine::DisplaySystem* display_system = nullptr;
    std::shared_ptr<machine::CaptureSource> capture_source;  // a display's bounds
    machine::VirtualDisplayFactory* virtual_displays = nullptr;  // optional
    machine::CorralWindowSystem* corral_windows = nullptr;       // optional
    std::optional<std::filesystem::path> placements_file;
    std::function<std::unique_ptr<machine::ScreenOverlay>()> make_overlay;  // optional
    machine::LocalInputDevices* local_input_devices = nullptr;              // optional
    machine::PointerHider* pointer_hider = nullptr;                         // optional
  };

  struct Hooks {
    // Input stops while the display changes (the session releases what the viewer held).
    std::function<void()> begin_reconfiguration;
    // Sets or clears "the display is being reconfigured" without anything else.
    std::function<void(bool)> set_reconfiguring;
    std::function<void(int delay_ms)> restart_stream;
    std::function<void()> send_display_state;
    std::function<std::uint32_t()> selected_display;
    std::function<void(std::uint32_t)> select_display;
    // The line that describes the virtual display; nothing when there is none.
    std::function<void(std::optional<std::string>)> describe;
    std::function<void(std::string)> show_error;
    // The viewer's name for the cover over the machine's own screens, and the name a new
    // virtual display is made under.
    std::function<std::string()> viewer_name;
    std::function<std::string()> virtual_display_name;
    // The person at the machine asked for the virtual display to end (overlay, held Escape).
    std::function<void()> end_requested;
  };

  DisplayArrangement(Services services, Hooks hooks);
  ~DisplayArrangement();
  DisplayArrangement(const DisplayArrangement&) = delete;
  DisplayArrangement& operator=(const DisplayArrangement&) = delete;

  const DisplayArrangementState& state() const { return state_; }
  bool supportsDynamic() const { return supports_dynamic_; }
  bool hasVirtualDisplay() const;
  // The overlay, when one was made.
  machine::ScreenOverlay* existingOverlay() const { return overlay_.get(); }

  // The viewer's requests on `display_id`, the display being shared: set_mode, match_viewer,
  // restore and set_dynamic (the session takes the others).
  void handleRequest(const core::DisplayRequest& request, std::uint32_t display_id);
  // True when the display shows `mode` afterwards (it did already, or the switch worked).
  bool switchDisplayMode(const machine::DisplayMode& mode, std::uint32_t display_id);
  // Puts every switched display back; a display that refuses is skipped and forgotten.
  void restoreOriginalModes();
  // Fills what the viewer is told of modes and the virtual display; the notes of a failed or
  // cancelled virtual display go with this one state only.
  void describe(core::HostDisplayState& display_state);

  // Makes the virtual display, or gives the one there a new size, for a viewer's screen.
  void startDynamicDisplay(core::DynamicDisplaySize size, core::DynamicScreens screens, std::optional<bool> is_tablet,
                           double viewer_width, double viewer_height);
  // Lets the virtual display go (once the windows are back); the display shared before it is
  // selected again. Returns the display let go, nothing when there was none.
  std::optional<std::uint32_t> closeDynamicDisplay();
  // The person at the machine ended the virtual display: the viewer is told with the next state.
  void noteCancelled() { state_.dynamic_cancelled = true; }
  // The virtual display stays while the viewer is away until `until`: windows go back, and an
  // only screen gives input and pointer back and shows the hold.
  void hold(Date until);
  // The viewer came back to a held display.
  void resume();
  void leaveOnlyThisScreen();
  // The pointer as capture wants it: hidden while the virtual display is the only screen.
  void matchPointer();

  // Windows a previous run left moved are put back.
  void restoreSavedPlacements();
  // The synchronous clean-up before the process quits: windows back, local input and pointer
  // given back, virtual displays removed with what covered the screens.
  void prepareForTermination();

 private:
  friend struct HostSessionTestAccess;
  struct SettleState;
  void continueDynamicDisplay(platform::Generation::Token generation, const core::DynamicDisplayState& next,
                              bool entered_only_this, const std::optional<core::DynamicDisplayState>& previous);
  void settleHiDPIMode(std::shared_ptr<SettleState> settle);
  void settleRound(std::shared_ptr<SettleState> settle);
  void scheduleDynamicStep(double delay, std::function<void()> step);
  void startWindowSnapshot();
  void startCorralling(std::uint32_t display_id);
  void corralTick(std::uint32_t display_id);
  void cancelCorralling();
  void restoreWindowsInBackground(bool then_discard, std::function<void()> done = {});
  void discardWindowSnapshot();
  void completeDisplayRelease(int key);
  std::shared_future<void> runInBackground(std::function<void()> work);
  void waitForBackgroundWork();
  void hidePointer();
  void showPointer();
  machine::ScreenOverlay* overlay();
  void startBlockingLocalInput();
  void stopBlockingLocalInput();

  Services services_;
  Hooks hooks_;
  platform::RunLoop& loop_;
  DisplayArrangementState state_;
  bool supports_dynamic_ = false;

  std::unique_ptr<machine::WindowCorral> window_corral_;
  machine::PointerVisibility pointer_visibility_;
  std::unique_ptr<machine::ScreenOverlay> overlay_;
  std::unique_ptr<machine::LocalInputBlocker> local_input_blocker_;
  std::vector<platform::ScheduledTask> dynamic_tasks_;
  std::optional<std::shared_future<void>> snapshot_task_;
  platform::ScheduledTask corral_timer_;
  std::shared_future<void> corral_pass_;
  // The window work, one task at a time in the order it was asked for.
  platform::SerialQueue background_{"kestrelvane.window-work"};
  // Virtual displays on their way out: each goes once the windows are back.
  struct DisplayRelease {
    std::unique_ptr<machine::VirtualDisplay> display;
    bool was_only_screen = false;
    platform::ScheduledTask timer;
  };
  std::map<int, DisplayRelease> display_releases_;
  int next_release_ = 0;
  platform::Liveness alive_;
};

}  // namespace kv::session
