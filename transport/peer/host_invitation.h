#pragma once

// The host's way in: the local listener, the one-time invitation offered once the listener is
// ready, and the relay room of that invitation.
//
// While the invitation is live and no pairing has got past its hello, each transport that
// reaches the host (a local connection, or the relay room once joined) is handed to the owner
// to adopt; any other is closed. A relay room replaces a local connection still in its hello.
// A listener that comes back while a transport is adopted keeps the invitation and its relay
// room: the viewer holds that token, and a new one would strand it mid-pairing. A relay room
// lost before a hello was verified is joined again after a delay that doubles with each loss
// (first_rejoin_delay up to longest_rejoin_delay), so a room that keeps failing is not hammered
// until the invitation expires.
//
// One per session, on the main loop. The owner may destroy it from inside any hook; closing or
// destroying it stops the listener and the room without a report.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pairing_invitation.h"
#include "platform/bytes.h"
#include "platform/liveness.h"
#include "platform/run_loop.h"
#include "transport/peer/signalling_network.h"

namespace kv::peer {

class HostInvitation {
 public:
  static constexpr double validity_seconds = 120;
  static constexpr double first_rejoin_delay = 1;
  static constexpr double longest_rejoin_delay = 16;

  struct Hooks {
    std::function<bool()> adopted;  // a transport is adopted
    std::function<bool()> paired;   // a hello was verified, or the viewer approved
    // Adopts a transport for the invitation; false when that ended the session.
    std::function<bool(const std::shared_ptr<signalling::SignalingTransport>&, bool is_relay)> adopt;
    std::function<void()> offered;  // a new invitation, before its relay room is joined
    std::function<void()> ready;    // the same invitation, once the room is being joined
    std::function<void(std::string_view)> fail;  // ends the session with this status line
  };

  HostInvitation(platform::RunLoop& loop, SignallingNetwork* network, Hooks hooks)
      : loop_(loop), network_(network), hooks_(std::move(hooks)) {}
  HostInvitation(const HostInvitation&) = delete;
  HostInvitation& operator=(const HostInvitation&) = delete;
  ~HostInvitation() { close(); }

  // Starts listening; each ready listener offers an invitation naming `host`, its port and
  // `public_key` unless a transport is adopted or a pairing got past its hello.
  void listen(std::string host, std::string public_key);
  const std::optional<core::PairingInvitation>& invitation() const { return invitation_; }
  // Seconds until the invitation expires: its expiry date on the wall clock, but never later
  // than its validity after it was made on the monotonic clock, so that a wall clock set back
  // does not keep a token alive for as long as the step. Meaningless without an invitation.
  double secondsLeft() const;
  bool isLive() const { return invitation_ && secondsLeft() > 0; }
  bool isListening() const { return listener_ != nullptr; }
  bool isJoiningRelay() const { return pending_relay_ != nullptr; }

  // The adopted transport was lost before a hello was verified.
  void transportLost();
  // A hello was verified: earlier losses are forgotten.
  void helloVerified();
  // The viewer was approved: listening and the room stop, and the spent invitation's token is
  // returned.
  std::optional<Bytes> spend();
  // Stops the listener and the room; idempotent.
  void close();

 private:
  void listenerReady(const std::string& host, const std::string& public_key);
  void accepted(PendingTransport connection);
  void joinRelayRoom();
  void relayJoined(const std::shared_ptr<signalling::SignalingTransport>& relay);

  platform::RunLoop& loop_;
  SignallingNetwork* network_;
  Hooks hooks_;
  platform::Liveness alive_;
  std::unique_ptr<SignallingListener> listener_;
  std::optional<core::PairingInvitation> invitation_;
  double made_at_uptime_ = 0;
  std::shared_ptr<signalling::SignalingTransport> pending_relay_;
  platform::ScheduledTask rejoin_task_;
  int relay_losses_ = 0;
};

}  // namespace kv::peer
