// HostSession: the session's side of the display arrangement, the display hold and the choice
// of what is shared, and the clean-up at quit.

#include <utility>

#include "app/machine/local_input_monitor.h"
#include "app/session/host_session.h"
#include "app/session/session_texts.h"
#include "platform/main_thread.h"

namespace kv::session {

std::unique_ptr<DisplayArrangement> HostSession::makeArrangement() {
  DisplayArrangement::Services services;
  services.run_loop = &loop_;
  services.display_system = deps_.display_system;
  services.capture_source = deps_.capture_source;
  services.virtual_displays = deps_.virtual_displays;
  services.corral_windows = deps_.corral_windows;
  services.placements_file = deps_.placements_file;
  services.make_overlay = deps_.make_overlay;
  services.local_input_devices = deps_.local_input_devices;
  services.pointer_hider = deps_.pointer_hider;

  DisplayArrangement::Hooks hooks;
  hooks.begin_reconfiguration = [this] { beginDisplayReconfiguration(); };
  hooks.set_reconfiguring = [this](bool reconfiguring) { stream_->setReconfiguring(reconfiguring); };
  hooks.restart_stream = [this](int delay_ms) { stream_->restart(delay_ms); };
  hooks.send_display_state = [this] { stream_->sendDisplayState(); };
  hooks.selected_display = [this] { return selected_display.get(); };
  hooks.select_display = publishTo(selected_display);
  hooks.describe = publishTo(dynamic_text);
  hooks.show_error = [this](std::string text) { assign(error_message, std::optional<std::string>(std::move(text))); };
  hooks.viewer_name = [this] { return viewerDisplayName(); };
  hooks.virtual_display_name = [this] {
    return texts::kVirtualDisplayNamePrefix +
           (account_viewer.get() ? account_viewer.get()->name : texts::kVirtualDisplayUnnamedViewer);
  };
  hooks.end_requested = alive_.whileAlive([this] { endDynamicDisplay(); });
  return std::make_unique<DisplayArrangement>(std::move(services), std::move(hooks));
}

// --- The viewer's virtual display -------------------------------------------------------------

std::unique_ptr<DisplayHold> HostSession::makeHold() {
  DisplayHold::Hooks hooks;
  hooks.publish_until = publishTo(dynamic_held_until);
  hooks.publish_viewer_name = publishTo(held_viewer_name);
  hooks.viewer_id = [this] {
    return account_viewer.get() ? std::optional(account_viewer.get()->id) : std::nullopt;
  };
  hooks.viewer_name = [this] { return viewerDisplayName(); };
  hooks.released = [this](std::uint32_t display_id) { stream_->forgetWallpaper(display_id); };
  return std::make_unique<DisplayHold>(*arrangement_, std::move(hooks));
}

std::unique_ptr<DisplayChoice> HostSession::makeChoice() {
  DisplayChoice::Services services{&loop_,          deps_.display_system, capture_.get(), permissions_.get(),
                                   arrangement_.get(), hold_.get(),         stream_.get()};
  DisplayChoice::Hooks hooks;
  hooks.in_session = [this] { return authorized_epoch_.has_value(); };
  hooks.selected_display = [this] { return selected_display.get(); };
  hooks.select_display = publishTo(selected_display);
  hooks.stream_scale = [this] { return stream_scale.get(); };
  hooks.select_stream_scale = publishTo(stream_scale);
  hooks.displays = [this]() -> const std::vector<machine::CaptureDisplay>& { return displays.get(); };
  hooks.publish_displays = [this](std::vector<machine::CaptureDisplay> list) { displays.set(std::move(list)); };
  hooks.show_error = [this](std::string text) { assign(error_message, std::optional<std::string>(std::move(text))); };
  return std::make_unique<DisplayChoice>(services, std::move(hooks));
}

// --- Quitting ---------------------------------------------------------------------------------

void HostSession::prepareForTermination() {
  KV_ASSERT_MAIN_THREAD();
  arrangement_->prepareForTermination();
  if (local_monitor_started_ && deps_.local_input_monitor) {
    deps_.local_input_monitor->stop();
    local_monitor_started_ = false;
  }
  keep_awake_->setHeld(false);
}

}  // namespace kv::session
