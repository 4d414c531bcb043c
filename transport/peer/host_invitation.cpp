/*
 * Drives the host's side of pairing. listen starts a listener whose ready report creates an
 * invitation, and the invitation's token then keys a relay room joined through the network. Local
 * connections and the joined relay are passed to hooks_.adopt; anything arriving after adoption,
 * pairing or expiry is closed instead. Handlers go through alive_, so those still held after
 * destruction do nothing. A lost transport schedules a rejoin with a growing delay, which
 * helloVerified resets. spend and close stop the relay, the retry and the listener.
 */
#include "transport/peer/host_invitation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log.h"
#include "transport/peer/status_lines.h"

namespace kv::peer {

void HostInvitation::listen(std::string host, std::string public_key) {
  listener_ = network_->makeListener();
  // Handlers kept past this part's end do nothing, and close what reaches them.
  listener_->on_connection = [this, alive = alive_.token()](PendingTransport connection) {
    // Unlike on_state, this handler still acts after destruction, but only to close the connection
    // so it is not left open.
    if (!platform::Liveness::isAlive(alive)) return connection.transport->close();
    accepted(std::move(connection));
  };
  listener_->on_state = alive_.whileAlive([this, host = std::move(host), public_key = std::move(public_key)](
                                              SignallingListener::State state) {
    if (state == SignallingListener::State::failed) return hooks_.fail(status::listener_failed);
    if (state == SignallingListener::State::ready) listenerReady(host, public_key);
  });
  listener_->start();
}

void HostInvitation::listenerReady(const std::string& host, const std::string& public_key) {
  if (hooks_.adopted() || hooks_.paired()) return;
  const auto port = listener_->port();
  // A listener with no port, or with port 0, cannot be named in an invitation.
  if (!port || *port == 0) return hooks_.fail(status::listener_unavailable);
  const auto create = [&] {
    invitation_ = core::PairingInvitation::create(host, *port, public_key, loop_.now(), validity_seconds);
    made_at_uptime_ = loop_.uptime();
  };
  // If creation fails, the session ends with invitation_failed.
  if (!platform::succeedsOrLogs("peer", "invitation not created", create)) return hooks_.fail(status::invitation_failed);
  // A fresh invitation starts with no counted relay losses and no pending rejoin.
  helloVerified();
  hooks_.offered();
  joinRelayRoom();
  hooks_.ready();
}

double HostInvitation::secondsLeft() const {
  const double by_date = invitation_->expires_at.since_reference - loop_.now().since_reference;
  const double by_age = made_at_uptime_ + validity_seconds - loop_.uptime();
  // A non-finite wall-clock difference falls back to age alone. Example: made at uptime 10 with
  // 120 s validity, at uptime 70 by_age is 60; if the wall clock was set back an hour, by_date is
  // about 3660, so 60 wins.
  return std::isfinite(by_date) ? std::min(by_date, by_age) : by_age;
}

void HostInvitation::accepted(PendingTransport connection) {
  if (hooks_.adopted() || hooks_.paired() || !isLive()) return connection.transport->close();
  // The connection starts only if adopt reports that the session still runs.
  if (hooks_.adopt(connection.transport, /*is_relay=*/false)) connection.start();
}

void HostInvitation::joinRelayRoom() {
  const auto key = core::invitationTokenBytes(invitation_->token);
  if (!key) return;  // the local network still works

  PendingTransport relay = network_->joinRelay(*key, "host");
  const std::weak_ptr<signalling::SignalingTransport> weak_relay = relay.transport;
  relay.transport->on_ready = alive_.whileAlive([this, weak_relay] {
    if (const auto joined = weak_relay.lock()) relayJoined(joined);
  });
  relay.transport->on_failure = alive_.whileAlive([this, weak_relay] {
    // Only the relay that is still pending clears the slot; an older one was already replaced.
    if (const auto failed = weak_relay.lock(); failed && pending_relay_ == failed) pending_relay_ = nullptr;
  });
  // Joining again replaces any pending join and closes the older relay.
  if (const auto previous = std::exchange(pending_relay_, relay.transport)) previous->close();
  relay.start();
}

void HostInvitation::relayJoined(const std::shared_ptr<signalling::SignalingTransport>& relay) {
  if (pending_relay_ != relay) return;
  pending_relay_ = nullptr;
  // Unlike accepted, an existing adoption does not stop a joined relay from being adopted.
  if (hooks_.paired() || !isLive()) return relay->close();
  hooks_.adopt(relay, /*is_relay=*/true);
}

void HostInvitation::transportLost() {
  // No retry is scheduled while a join is pending or a rejoin is already scheduled.
  if (pending_relay_ || rejoin_task_.isPending()) return;
  ++relay_losses_;
  const int doublings = std::min(relay_losses_ - 1, 8);
  // The delay doubles per loss up to 16 s: losses 1 to 5 give 1, 2, 4, 8 and 16 s. The exponent is
  // capped at 8.
  const double delay = std::min(first_rejoin_delay * std::ldexp(1.0, doublings), longest_rejoin_delay);
  rejoin_task_ = loop_.schedule(delay, [this] {
    // Checked again when the task fires, since the session may have moved on.
    if (pending_relay_ || hooks_.adopted() || hooks_.paired() || !isLive()) return;
    joinRelayRoom();
  });
}

void HostInvitation::helloVerified() {
  rejoin_task_.cancel();
  relay_losses_ = 0;
}

std::optional<Bytes> HostInvitation::spend() {
  std::optional<Bytes> token = core::invitationTokenBytes(invitation_->token);
  // Reset before close, so isLive turns false and later transports are closed.
  invitation_.reset();
  close();
  return token;
}

void HostInvitation::close() {
  rejoin_task_.cancel();
  if (const auto relay = std::exchange(pending_relay_, nullptr)) relay->close();
  // The listener's handlers go first, so its cancellation reports nothing.
  if (const auto stopping = std::move(listener_)) stopping->cancel();
}

}  // namespace kv::peer
