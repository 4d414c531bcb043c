// ViewerControl: the lease, the deadlines to take control, and input passed on under them.

#include "app/session/viewer_control.h"

#include <utility>

#include "app/machine/remote_input_controller.h"
#include "app/session/session_texts.h"
#include "platform/log.h"

namespace kv::session {

ViewerControl::ViewerControl(machine::RemoteInputController& input, Hooks hooks)
    : input_(input), hooks_(std::move(hooks)) {}

void ViewerControl::expectFirstControl(double now) { state_.deadline = now + kFirstControlSeconds; }

void ViewerControl::pause(double now, bool in_session) {
  input_.releaseAll();
  state_.authority.reset();
  // Only a viewer in session has to take control again; without one there is nothing to
  // time, and a deadline armed now would stop the next session that starts.
  if (in_session) state_.deadline = now + kRerouteControlSeconds;
}

void ViewerControl::input(const core::InputEvent& event, const platform::Uuid& epoch, std::uint64_t geometry_revision,
                          double now) {
  if (!state_.authority) {
    if (event.kind != core::InputKind::lease) return;
    state_.authority.emplace(epoch, geometry_revision, now, kLeaseDuration);
    state_.deadline.reset();
  }
  if (!state_.authority->accept(event, now)) return;
  try {
    input_.handle(event);
  } catch (const machine::RemoteInputController::InputError& e) {
    platform::logError("session", "remote input stopped: {}", e.what());
    hooks_.stop(texts::kInputPermissionLost, false);
  }
}

void ViewerControl::command(core::MacCommand command, bool input_allowed) {
  if (!state_.authority || !state_.authority->is_active() || !input_allowed) return;
  input_.releaseAll();
  input_.perform(command);
}

void ViewerControl::takeGeometry(const core::DisplayGeometry& geometry) {
  input_.releaseAll();
  input_.geometry = geometry;
  if (state_.authority) state_.authority->updateGeometry(geometry.revision);
}

void ViewerControl::releaseAll() { input_.releaseAll(); }

void ViewerControl::end() {
  state_.deadline.reset();
  state_.authority.reset();
  input_.releaseAll();
}

bool ViewerControl::check(double now) {
  if (state_.deadline && *state_.deadline <= now) {
    hooks_.stop(texts::kNoControl, false);
    return true;
  }
  if (state_.authority && state_.authority->expire(now)) {
    hooks_.stop(texts::kViewerStoppedResponding, true);
    return true;
  }
  return false;
}

}  // namespace kv::session
