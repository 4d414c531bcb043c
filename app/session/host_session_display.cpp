// HostSession: the session's side of the display arrangement and the display hold: the
// viewer's display requests passed on, the virtual display ended on the user's request, and the
// clean-up at quit.

#include <algorithm>
#include <utility>

#include "app/machine/local_input_monitor.h"
#include "app/machine/mac_display_modes.h"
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
  hooks.select_display = [this](std::uint32_t display_id) { assign(selected_display, display_id); };
  hooks.describe = [this](std::optional<std::string> text) { assign(dynamic_text, std::move(text)); };
  hooks.show_error = [this](std::string text) { assign(error_message, std::optional<std::string>(std::move(text))); };
  hooks.viewer_name = [this] { return viewerDisplayName(); };
  hooks.virtual_display_name = [this] {
    return texts::kVirtualDisplayNamePrefix +
           (account_viewer.get() ? account_viewer.get()->name : texts::kVirtualDisplayUnnamedViewer);
  };
  hooks.end_requested = alive_.whileAlive([this] { endDynamicDisplay(); });
  return std::make_unique<DisplayArrangement>(std::move(services), std::move(hooks));
}

// --- Display requests -------------------------------------------------------------------------

void HostSession::handleDisplayRequest(const core::DisplayRequest& request) {
  if (!authorized_epoch_) return;
  using Action = core::DisplayRequest::Action;
  if (request.action == Action::hold_dynamic) {
    if (request.hold_seconds) hold_->ask(*request.hold_seconds, loop_.now());
    return;
  }
  const auto& geometry = stream_->state().geometry;
  if (!geometry || stream_->isReconfiguring()) return;
  const std::uint32_t display_id = geometry->display_id;

  switch (request.action) {
    case Action::set_stream_scale: {
      if (!request.stream_scale || *request.stream_scale == stream_scale.get()) return;
      assign(stream_scale, *request.stream_scale);
      stream_->restart(0);
      return;
    }
    case Action::set_display: {
      if (!request.display_id || *request.display_id == display_id) return;
      const auto offered = machine::MacDisplayModes::displays(*deps_.display_system);
      const bool listed = std::any_of(offered.begin(), offered.end(),
                                      [&](const core::MacDisplay& d) { return d.id == *request.display_id; });
      if (!listed) return;
      assign(selected_display, *request.display_id);
      stream_->restart(0);
      return;
    }
    case Action::end_dynamic: {
      if (!arrangement_->hasVirtualDisplay()) return;
      hold_->close();
      stream_->restart(800);
      return;
    }
    default:
      arrangement_->handleRequest(request, display_id);
      return;
  }
}

// --- The viewer's virtual display -------------------------------------------------------------

std::unique_ptr<DisplayHold> HostSession::makeHold() {
  DisplayHold::Hooks hooks;
  hooks.publish_until = [this](std::optional<Date> until) { assign(dynamic_held_until, until); };
  hooks.publish_viewer_name = [this](std::optional<std::string> name) { assign(held_viewer_name, std::move(name)); };
  hooks.viewer_id = [this] {
    return account_viewer.get() ? std::optional(account_viewer.get()->id) : std::nullopt;
  };
  hooks.viewer_name = [this] { return viewerDisplayName(); };
  hooks.released = [this](std::uint32_t display_id) { stream_->forgetWallpaper(display_id); };
  return std::make_unique<DisplayHold>(*arrangement_, std::move(hooks));
}

void HostSession::endDynamicDisplay() {
  KV_ASSERT_MAIN_THREAD();
  if (!arrangement_->hasVirtualDisplay()) return;
  arrangement_->noteCancelled();
  hold_->close();
  if (!authorized_epoch_) {
    stream_->setReconfiguring(false);
  } else {
    stream_->restart(800);
  }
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
