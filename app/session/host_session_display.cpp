// HostSession: what the session's displays ask of the session, and the clean-up at quit.

#include <utility>

#include "app/machine/local_input_monitor.h"
#include "app/session/host_session.h"
#include "app/session/session_texts.h"
#include "core/host_display_state.h"
#include "platform/main_thread.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::session {

std::unique_ptr<SessionDisplays> HostSession::makeDisplays() {
  SessionDisplays::Services services;
  DisplayArrangement::Services& arranging = services.arrangement;
  arranging.run_loop = &loop_;
  arranging.display_system = deps_.display_system;
  arranging.capture_source = deps_.capture_source;
  arranging.virtual_displays = deps_.virtual_displays;
  arranging.corral_windows = deps_.corral_windows;
  arranging.placements_file = deps_.placements_file;
  arranging.make_overlay = deps_.make_overlay;
  arranging.local_input_devices = deps_.local_input_devices;
  arranging.pointer_hider = deps_.pointer_hider;
  services.capture = &capture();
  services.cursor_watcher = &cursor_watcher();
  services.snapshotter = services_.snapshotter.get();
  services.permissions = &permissions();
  services.display_work = deps_.display_work;

  SessionDisplays::Hooks hooks;
  const auto show_error = [this](std::string text) {
    assign(error_message, std::optional<std::string>(std::move(text)));
  };

  DisplayArrangement::Hooks& arrangement = hooks.arrangement;
  arrangement.selected_display = [this] { return selected_display.get(); };
  arrangement.select_display = publishTo(selected_display);
  arrangement.describe = publishTo(dynamic_text);
  arrangement.show_error = show_error;
  arrangement.viewer_name = [this] { return viewerDisplayName(); };
  arrangement.virtual_display_name = [this] {
    return texts::kVirtualDisplayNamePrefix +
           (account_viewer.get() ? account_viewer.get()->name : texts::kVirtualDisplayUnnamedViewer);
  };

  DisplayHold::Hooks& hold = hooks.hold;
  hold.publish_until = publishTo(dynamic_held_until);
  hold.publish_viewer_name = publishTo(held_viewer_name);
  hold.viewer_id = [this] {
    return account_viewer.get() ? std::optional(account_viewer.get()->id) : std::nullopt;
  };
  hold.viewer_name = arrangement.viewer_name;

  SessionStream::Hooks& stream = hooks.stream;
  stream.epoch = [this] { return authorized_epoch_; };
  stream.settings = [this] {
    return SessionStream::Settings{selected_display.get(), streamProfile(), stream_scale.get()};
  };
  stream.started = [this](const core::DisplayGeometry& captured) {
    control_->takeGeometry(captured);
    peer_->sendGeometry(captured);
    assign(is_streaming, true);
  };
  stream.failed = [this] { stop(texts::kCaptureCouldNotStart, false); };
  stream.viewer_draws_cursor = [this] { return peer_->viewer_supports_cursor(); };
  stream.viewer_controls_displays = [this] { return peer_->viewer_supports_display_control(); };
  stream.send_display_state = [this](const core::HostDisplayState& state) { peer_->sendDisplayState(state); };
  stream.send_wallpaper = [this](const Bytes& jpeg) { peer_->sendWallpaper(jpeg); };

  DisplayChoice::Hooks& choice = hooks.choice;
  choice.in_session = [this] { return authorized_epoch_.has_value(); };
  choice.selected_display = arrangement.selected_display;
  choice.select_display = arrangement.select_display;
  choice.stream_scale = [this] { return stream_scale.get(); };
  choice.select_stream_scale = publishTo(stream_scale);
  choice.displays = [this]() -> const std::vector<machine::CaptureDisplay>& { return displays.get(); };
  choice.publish_displays = [this](std::vector<machine::CaptureDisplay> list) { displays.set(std::move(list)); };
  choice.show_error = show_error;

  hooks.input_paused = [this](bool already) {
    if (already) {
      control_->releaseAll();
    } else {
      control_->pause(loop_.uptime(), authorized_epoch_.has_value());
    }
  };
  return std::make_unique<SessionDisplays>(std::move(services), std::move(hooks));
}

// --- Quitting ---------------------------------------------------------------------------------

void HostSession::prepareForTermination() {
  KV_ASSERT_MAIN_THREAD();
  displays_->arrangement().prepareForTermination();
  if (local_monitor_started_ && deps_.local_input_monitor) {
    deps_.local_input_monitor->stop();
    local_monitor_started_ = false;
  }
  keep_awake().setHeld(false);
}

}  // namespace kv::session
