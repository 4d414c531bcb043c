// SessionDisplays: the four display parts of a session, wired to each other.

#include "app/session/session_displays.h"

#include <utility>

namespace kv::session {

SessionDisplays::SessionDisplays(Services services, Hooks hooks) : input_paused_(std::move(hooks.input_paused)) {
  platform::RunLoop* loop = services.arrangement.run_loop;
  machine::DisplaySystem* display_system = services.arrangement.display_system;
  const auto capture_source = services.arrangement.capture_source;

  DisplayArrangement::Hooks& arranging = hooks.arrangement;
  arranging.begin_reconfiguration = [this] { beginReconfiguration(); };
  arranging.set_reconfiguring = [this](bool reconfiguring) { stream_->setReconfiguring(reconfiguring); };
  arranging.restart_stream = [this](int delay_ms) { stream_->restart(delay_ms); };
  arranging.send_display_state = [this] { stream_->sendDisplayState(); };
  arranging.end_requested = alive_.whileAlive([this] { choice_->endVirtualDisplay(); });
  arrangement_ = std::make_unique<DisplayArrangement>(std::move(services.arrangement), std::move(arranging));

  hooks.hold.released = [this](std::uint32_t display_id) { stream_->forgetWallpaper(display_id); };
  hold_ = std::make_unique<DisplayHold>(*arrangement_, std::move(hooks.hold));

  hooks.stream.begin_reconfiguration = [this] { beginReconfiguration(); };
  stream_ = std::make_unique<SessionStream>(
      SessionStream::Services{loop, display_system, capture_source, services.capture, services.cursor_watcher,
                              services.snapshotter, arrangement_.get(), services.display_work},
      std::move(hooks.stream));

  choice_ = std::make_unique<DisplayChoice>(
      DisplayChoice::Services{loop, display_system, services.capture, services.permissions, arrangement_.get(),
                              hold_.get(), stream_.get()},
      std::move(hooks.choice));
}

SessionDisplays::~SessionDisplays() {
  alive_.end();
  choice_.reset();
  stream_.reset();
  hold_.reset();
  // Its window work in the background ends here, before the services it uses go.
  arrangement_.reset();
}

void SessionDisplays::beginReconfiguration() {
  const bool already = stream_->isReconfiguring();
  if (!already) stream_->setReconfiguring(true);
  input_paused_(already);
}

void SessionDisplays::sessionStarted(const std::optional<std::string>& viewer_id) {
  if (hold_->sessionStarted(viewer_id)) stream_->setReconfiguring(false);
}

void SessionDisplays::sessionEnded(bool allow_hold, Date now) {
  hold_->sessionEnded(allow_hold, now);
  stream_->endSession();  // no longer reconfiguring, pictures and restarts dropped
  arrangement_->restoreOriginalModes();
}

void SessionDisplays::expireHold(Date now, bool in_session) {
  if (hold_->expire(now, in_session)) stream_->setReconfiguring(false);
}

void SessionDisplays::releaseHold() {
  if (!hold_->isHeld()) return;
  hold_->close();
  stream_->setReconfiguring(false);
}

}  // namespace kv::session
