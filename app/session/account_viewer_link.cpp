/*
 * Turns sign-in, connect requests and invitation offers into calls on the session's hooks. The
 * only state it keeps is whether the invitation went out, and that is cleared when a connect
 * request gets hosting going and on end().
 */
#include "app/session/account_viewer_link.h"

#include <utility>

#include "app/session/session_texts.h"

namespace kv::session {

AccountViewerLink::AccountViewerLink(signalling::Presence& presence, platform::RunLoop& loop, Hooks hooks)
    : presence_(presence, loop), hooks_(std::move(hooks)) {}

void AccountViewerLink::signedIn(const std::optional<backend::AccountDevice>& own_device) {
  if (own_device) {
    presence_.start(own_device->id, own_device->name);
  } else {
    presence_.stop();
  }
}

void AccountViewerLink::connectRequest(const backend::AccountDevice& device) {
  const auto viewer = hooks_.viewer();
  // Without a current account viewer, the device a display is held for counts, so a device that
  // comes back to its held display is the same viewer.
  const std::optional<std::string> current_id = viewer ? std::optional(viewer->id) : hooks_.held_viewer_id();
  const bool same_viewer = current_id && *current_id == device.id;
  if (hooks_.is_hosting()) hooks_.stop(texts::kSwitchingTo + device.name, same_viewer);
  // A stop for the same viewer may keep its display held. For any other viewer, the hold is
  // released before hosting restarts.
  if (!same_viewer) hooks_.release_hold();
  hooks_.start_hosting();
  // Checked again because start_hosting may not get hosting going; then no viewer is published and
  // the flag keeps its value.
  if (hooks_.is_hosting()) {
    hooks_.publish_viewer(device);
    state_.invitation_sent = false;
    hooks_.publish_state(texts::kConnectingTo + device.name);
  }
}

void AccountViewerLink::invitationOffered(const std::optional<std::string>& url) {
  if (state_.invitation_sent || !url) return;
  const auto viewer = hooks_.viewer();
  if (!viewer) return;
  state_.invitation_sent = true;
  hooks_.send_invitation(*url, *viewer);
}

void AccountViewerLink::end() {
  hooks_.publish_viewer(std::nullopt);
  state_.invitation_sent = false;
}

}  // namespace kv::session
