#pragma once

// AccountViewerLink: this host seen from the account's other devices. While an account is signed
// in the host announces itself on the local network under its account device. An account device
// that asks to connect ends whatever is being shared (keeping a virtual display held for it when
// it is the viewer that was there, and letting one held for another viewer go), hosting starts
// again, and once it has started the device is the account viewer and is sent the pairing
// invitation once, as soon as there is one.
//
// The session that owns it publishes the account viewer and the state line it hears through the
// hooks, and keeps the decisions about hosting. Hooks may be called from inside any call of this
// class.
//
// One per session, on the main loop.

#include <functional>
#include <optional>
#include <string>

#include "platform/run_loop.h"
#include "transport/backend/account_device.h"
#include "transport/signalling/local_presence_advertiser.h"
#include "transport/signalling/presence.h"

namespace kv::session {

struct AccountViewerLinkState {
  // The account viewer has been sent the invitation.
  bool invitation_sent = false;
};

class AccountViewerLink {
 public:
  struct Hooks {
    // The account viewer now; none when the viewer is not an account device.
    std::function<std::optional<backend::AccountDevice>()> viewer;
    std::function<void(std::optional<backend::AccountDevice>)> publish_viewer;
    // The account device a virtual display is held for, if any.
    std::function<std::optional<std::string>()> held_viewer_id;
    std::function<bool()> is_hosting;
    std::function<void(const std::string& text, bool allow_display_hold)> stop;
    // Another viewer is coming: a display held for the last one goes.
    std::function<void()> release_hold;
    std::function<void()> start_hosting;
    std::function<void(std::string)> publish_state;
    std::function<void(const std::string& url, const backend::AccountDevice& device)> send_invitation;
  };

  // Both must outlive it.
  AccountViewerLink(signalling::Presence& presence, platform::RunLoop& loop, Hooks hooks);

  const AccountViewerLinkState& state() const { return state_; }
  const signalling::LocalPresenceAdvertiser& presence() const { return presence_; }

  // The account signed in as `own_device` (none: signed out): announced, or withdrawn.
  void signedIn(const std::optional<backend::AccountDevice>& own_device);
  // An account device asks this host to connect to it.
  void connectRequest(const backend::AccountDevice& device);
  // The pairing invitation now offered (none while there is none).
  void invitationOffered(const std::optional<std::string>& url);
  // The session ended: there is no account viewer any more.
  void end();

 private:
  signalling::LocalPresenceAdvertiser presence_;
  Hooks hooks_;
  AccountViewerLinkState state_;
};

}  // namespace kv::session
