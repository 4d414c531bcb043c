/*
 * Drives one re-route at a time: begin raises the flag and arms a guard that calls too_long if
 * finish has not lowered it within guard_seconds. finish keeps the relay room for
 * spare_relay_seconds and closes it only if the same room, or still none, is held when that timer
 * fires and no new switch runs. openRelay joins a room through the hooks and forwards its reports
 * only while that room is relay_, and a failure during a switch reopens it after
 * relay_retry_seconds. Callbacks are wrapped by alive_ so they go silent once the controller is
 * destroyed.
 */
#include "transport/peer/reroute_controller.h"

#include <utility>

namespace kv::peer {

// Every task below is this object's and is cancelled with it.

bool RerouteController::begin(std::function<void()> too_long) {
  if (rerouting_) return false;
  rerouting_ = true;
  guard_task_ = loop_.schedule(guard_seconds, [this, too_long = std::move(too_long)] {
    // The guard checks the flag again, so a switch that finished just before it fires reports
    // nothing.
    if (rerouting_) too_long();
  });
  return true;
}

bool RerouteController::finish() {
  if (!rerouting_) return false;
  rerouting_ = false;
  guard_task_.cancel();
  const std::weak_ptr<signalling::SignalingTransport> held = relay_;
  // Remembers which room was held at the finish; e.g. room A at finish, still A after 3 s gives a
  // close, while B by then stays open.
  const bool held_none = relay_ == nullptr;
  spare_relay_task_ = loop_.schedule(spare_relay_seconds, [this, held, held_none] {
    // A new switch begun within the spare time keeps the room for itself.
    if (rerouting_) return;
    const bool same = held_none ? relay_ == nullptr : (relay_ && relay_ == held.lock());
    if (same) closeRelay();
  });
  return true;
}

void RerouteController::openRelay() {
  if (relay_) return;
  PendingTransport joined = hooks_.join();
  const std::weak_ptr<signalling::SignalingTransport> weak = joined.transport;
  // Identity check through a weak pointer, so a replaced or closed room's late reports do nothing
  // and the closure does not keep it alive.
  const auto current = [this, weak] { return relay_ && relay_ == weak.lock(); };
  joined.transport->on_ready = alive_.whileAlive([this, current] {
    if (!current()) return;
    relayReady();
    const std::vector<signalling::IceServer> servers = relay_->ice_servers();
    hooks_.relay_ready(servers);
  });
  joined.transport->on_message = alive_.whileAlive([this, current](const Bytes& frame) {
    if (current()) hooks_.message(frame);
  });
  joined.transport->on_failure = alive_.whileAlive([this, current] {
    // A failure of the current room while no switch runs clears it without a retry; during a
    // switch it rejoins one second later.
    if (current()) relayFailed([this] { openRelay(); });
  });
  // relay_ is set before start, so every report the room sends finds it current.
  relayOpened(joined.transport);
  joined.start();
}

void RerouteController::relayOpened(std::shared_ptr<signalling::SignalingTransport> relay) {
  relay_ = std::move(relay);
  relay_ready_ = false;
}

void RerouteController::relayFailed(std::function<void()> reopen) {
  relay_ = nullptr;  // it failed by itself: nothing to close
  relay_ready_ = false;
  // Outside a switch the room stays gone until openRelay is called again.
  if (!rerouting_) return;
  retry_task_ = loop_.schedule(relay_retry_seconds, [this, reopen = std::move(reopen)] {
    // The retry checks the flag again, so a switch finished during the second does not reopen the
    // room.
    if (rerouting_) reopen();
  });
}

void RerouteController::closeRelay() {
  if (const auto relay = std::exchange(relay_, nullptr)) relay->close();
  relay_ready_ = false;
}

}  // namespace kv::peer
