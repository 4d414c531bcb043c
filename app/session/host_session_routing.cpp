// HostSession: the per-event paths of a running session (input, commands, frames, cursor,
// local input), the wiring of the live statistics, and the watchdog.

#include "app/machine/cursor_watcher.h"
#include "app/machine/local_input_monitor.h"
#include "app/machine/remote_input_controller.h"
#include "app/session/host_session.h"
#include "app/session/session_texts.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/remote_cursor.h"

namespace kv::session {

// --- Routing ----------------------------------------------------------------------------------

void HostSession::handleInput(const core::InputEvent& event) {
  const auto& geometry = displays_->stream().state().geometry;
  if (displays_->stream().isReconfiguring() || !authorized_epoch_ || event.session_epoch != *authorized_epoch_) {
    return;
  }
  if (!geometry) return;
  control_->input(event, *authorized_epoch_, geometry->revision, loop_.uptime());
}

void HostSession::handleCommand(core::MacCommand command) {
  control_->command(command, permissions().input_allowed.get());
}

void HostSession::handleFrame(const platform::PixelBufferRef& frame, std::int64_t timestamp_ns) {
  if (!authorized_epoch_) return;
  peer_->pushFrame(frame, timestamp_ns);
  statistics_->countFrame();
}

void HostSession::handleCaptureError(const std::string& message) {
  if (displays_->stream().isReconfiguring()) return;  // a display switch stops the old stream itself
  stop(message, false);
}

void HostSession::handleCursor(const machine::CursorSample& sample) {
  static_assert(machine::CursorWatcher::kMaxImageBytes == signalling::RemoteCursor::image_max_bytes);
  peer_->sendCursor(signalling::RemoteCursor{sample.is_drawn_by_viewer, sample.image, sample.width, sample.height,
                                             sample.hotspot_x, sample.hotspot_y, sample.x, sample.y});
}

void HostSession::handleLocalInput(const machine::LocalInputEvent& event) {
  if (event.injected) return;  // the viewer's own input coming back
  // The person at the machine takes over whatever the viewer held; the lease stays.
  if (authorized_epoch_) control_->releaseAll();
}

// --- Live statistics ------------------------------------------------------------------------

std::unique_ptr<LiveStatistics> HostSession::makeStatistics() {
  LiveStatistics::Hooks hooks;
  hooks.captured_fps = publishTo(captured_fps);
  hooks.encoded_size = [this](std::int64_t width, std::int64_t height) {
    assign(encoded_width, width);
    assign(encoded_height, height);
  };
  hooks.round_trip_ms = publishTo(round_trip_ms);
  hooks.route = [this](std::optional<signalling::NetworkRoute> route, const char* text) {
    current_route_ = route;
    assign(route_text, std::string(text));
    if (route) peer_->setRoute(*route);
  };
  hooks.network_mbps = publishTo(network_mbps);
  return std::make_unique<LiveStatistics>(loop_.uptime(), std::move(hooks));
}

// --- Watchdog ---------------------------------------------------------------------------------

void HostSession::watchdogTick() {
  const double now = loop_.uptime();

  // A held virtual display ends when its hold passes with nobody back.
  displays_->expireHold(loop_.now(), authorized_epoch_.has_value());

  keep_awake().setHeld(authorized_epoch_.has_value() || displays_->hold().isHeld());

  if (control_->check(now)) return;

  if (!statistics_->measure(now)) return;

  report_->countUse(authorized_epoch_, current_route_, loop_.uptime());

  if (authorized_epoch_) {
    peer_->readStatistics(alive_.whileAlive([this, epoch = *authorized_epoch_](std::map<std::string, double> summary) {
      if (authorized_epoch_ == epoch) statistics_->take(summary, loop_.uptime(), peer_->is_rerouting());
    }));
  }

  permissions().refresh(false);

  report_->show(InUseFigures{viewerDisplayName(), route_text.get(), network_mbps.get(), captured_fps.get(),
                              encoded_width.get(), encoded_height.get(), round_trip_ms.get(),
                              InUseReport::settingsText(resolution.get(), target_fps.get())});

  if (displays_->stream().checkLayout() == SessionStream::Layout::lost) {
    stop(texts::kDisplayLayoutChanged, false);
    return;
  }

  if (authorized_epoch_ && !permissions().allowsSharing()) {
    stop(texts::kPermissionRevoked, false);
  }

  if (invitation_url.get() && peer_->pairing_invitation() && peer_->pairing_invitation()->expires_at <= loop_.now()) {
    stop(texts::kInvitationExpired, false);
  }
}

}  // namespace kv::session
