#pragma once

// PairingDecision: what happens to a viewer's pairing request. A request from the account
// device that asked to connect, while an account is signed in, is checked against that
// account's trusted viewers off the main loop; a trusted viewer is let in at once. Any other
// request waits as the pending one, counting as a new device when an account device asked to
// connect; a new device is let in at once while auto-approval is on (and an account is signed
// in), and otherwise asks for the user's attention. Letting a viewer in needs both permissions;
// without them the request is declined. A new device that is let in becomes trusted for the
// account. A trust check that comes back after a newer request, a decline or the end of the
// session is dropped.
//
// It owns the trusted viewers and the auto-approval window. The session that owns it publishes
// what it hears through the hooks (the pending viewer, whether it is new, the account's trusted
// viewers, the end of the auto-approval window), and lets the viewer in or turns it away through
// the peer. Hooks may be called from inside any call of this class.
//
// One per session, on the main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/date.h"
#include "platform/executor.h"
#include "platform/generation.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/signalling/auto_approval.h"
#include "transport/signalling/trusted_viewers.h"

namespace kv::session {

struct PairingDecisionState {
  // Moves on with every request and every end of one: a trust check that comes back for an
  // older one is dropped.
  platform::Generation generation;
  std::optional<signalling::PairingRequest> pending;
  bool is_new_device = false;
  platform::ScheduledTask auto_approve_timer;
};

class PairingDecision {
 public:
  struct Services {
    platform::RunLoop* run_loop = nullptr;
    // Where the trusted viewers are read and written (none: at once, on the calling thread).
    platform::Executor* secret_work = nullptr;
    // Shared with the work queued off the main loop, which may outlive this.
    std::shared_ptr<signalling::TrustedViewers> trusted_viewers;
    std::unique_ptr<signalling::AutoApproval> auto_approval;
  };

  struct Hooks {
    // The signed-in account's id; none when signed out.
    std::function<std::optional<std::string>()> account;
    // True while an account device's request to connect is being served.
    std::function<bool()> from_account_device;
    // Reads the permissions again: true when the session may be shared.
    std::function<bool()> permitted;
    // A request was declined for want of permissions.
    std::function<void()> refused;
    std::function<void()> accept;
    std::function<void()> reject;
    std::function<void(std::optional<std::string>)> publish_pending;
    std::function<void(bool)> publish_new_device;
    std::function<void(std::vector<signalling::TrustedViewer>)> publish_viewers;
    std::function<void(std::optional<Date>)> publish_auto_approve_until;
    // A new device waits for the user.
    std::function<void()> attention;
  };

  PairingDecision(Services services, Hooks hooks);

  const PairingDecisionState& state() const { return state_; }
  signalling::TrustedViewers& trusted_viewers() { return *trusted_viewers_; }
  signalling::AutoApproval& auto_approval() { return *auto_approval_; }

  // A viewer asks to pair.
  void request(const signalling::PairingRequest& request);
  void approve();
  void decline();
  // The pending request is over: the viewer was let in (`advance` false) or the session ended.
  void clear(bool advance);
  // Re-reads the auto-approval window; it is read again once it has passed.
  void refreshAutoApproval();
  // Runs `work` on the trusted viewers off the main loop, then publishes the account's list, read
  // after it (unless the account changed meanwhile). Nothing when signed out.
  void updateViewers(std::function<void(signalling::TrustedViewers&, const std::string& account)> work);
  void forget(const Bytes& identity);

 private:
  void decide(const signalling::PairingRequest& request, bool trusted);

  platform::RunLoop& loop_;
  platform::Executor* secret_work_;
  std::shared_ptr<signalling::TrustedViewers> trusted_viewers_;
  std::unique_ptr<signalling::AutoApproval> auto_approval_;
  Hooks hooks_;
  PairingDecisionState state_;
  platform::Liveness alive_;
};

}  // namespace kv::session
