#pragma once

// Keeping a connected session through a network change: when ICE fails after the control
// channel was up, both ends meet in a relay room of their own (keyed by the session token),
// the viewer asks for an ICE restart through it, and the host offers again with new ICE
// credentials. The pairing's secure channel keeps its keys and sequence numbers throughout.
//
// This part keeps the switch's state and timers: whether a switch runs, the guard that ends one
// that takes too long, the relay room (reopened after a failure while a switch runs, kept a
// little after a switch so a second one right after finds it open). The room's reports reach
// the owner through the hooks, only while that room is the current one; the owner may end the
// session, and this part with it, from inside any hook. One per session, on the main loop;
// destroying it cancels its timers and silences the room.

#include <functional>
#include <memory>
#include <vector>

#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/peer/signalling_network.h"
#include "transport/signalling/signaling_transport.h"

namespace kv::peer {

class RerouteController {
 public:
  static constexpr double guard_seconds = 25;
  static constexpr double relay_retry_seconds = 1;
  static constexpr double spare_relay_seconds = 3;

  struct Hooks {
    std::function<PendingTransport()> join;  // joins the session's relay room
    std::function<void(const std::vector<signalling::IceServer>&)> relay_ready;  // with the room's ICE servers
    std::function<void(const Bytes&)> message;  // a frame arrived through the room
  };

  explicit RerouteController(platform::RunLoop& loop, Hooks hooks = {}) : loop_(loop), hooks_(std::move(hooks)) {}
  RerouteController(const RerouteController&) = delete;
  RerouteController& operator=(const RerouteController&) = delete;

  bool isRerouting() const { return rerouting_; }
  // Signals can go through the relay room.
  bool relayIsReady() const { return relay_ && relay_ready_; }
  const std::shared_ptr<signalling::SignalingTransport>& relay() const { return relay_; }

  // Starts a switch; false when one runs already. `too_long` runs when the switch has not
  // finished `guard_seconds` later.
  bool begin(std::function<void()> too_long);
  // Ends the switch; false when none ran.
  bool finish();
  // Used while a switch runs, or set directly (tests).
  void setRerouting(bool rerouting) { rerouting_ = rerouting; }

  // Joins the relay room through hooks.join unless one is open, and takes its reports.
  void openRelay();
  // The relay room the owner just joined; it reports through relayReady and relayFailed.
  void relayOpened(std::shared_ptr<signalling::SignalingTransport> relay);
  void relayReady() { relay_ready_ = true; }
  // The room failed by itself. While a switch runs, `reopen` runs `relay_retry_seconds` later
  // if the switch still runs then.
  void relayFailed(std::function<void()> reopen);
  // Closes the room; idempotent.
  void closeRelay();

 private:
  platform::RunLoop& loop_;
  Hooks hooks_;
  bool rerouting_ = false;
  std::shared_ptr<signalling::SignalingTransport> relay_;
  bool relay_ready_ = false;
  platform::ScheduledTask guard_task_;
  platform::ScheduledTask retry_task_;
  platform::ScheduledTask spare_relay_task_;
  platform::Liveness alive_;
};

}  // namespace kv::peer
