// Keeping a connected session through a network change: when ICE fails after the control
// channel was up, both ends meet in a relay room of their own (keyed by the session token),
// the viewer asks for an ICE restart through it, and the host offers again with new ICE
// credentials. The pairing's secure channel keeps its keys and sequence numbers throughout.

#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::SignalingTransport;

constexpr double kRerouteGuard = 25;
constexpr double kRelayRetryDelay = 1;
constexpr double kSpareRelayGrace = 3;

}  // namespace

bool WebRTCPeer::iceIsConnected() const {
  if (!peer_connection_) return false;
  const IceConnectionState state = peer_connection_->iceConnectionState();
  return state == IceConnectionState::connected || state == IceConnectionState::completed;
}

void WebRTCPeer::sendRestartSignal() {
  SignalPacket restart;
  restart.kind = SignalPacket::kind_restart;
  restart.epoch = session_epoch_;
  try {
    sendSignal(restart);
  } catch (...) {
    platform::logWarning("peer", "ICE restart request not sent: {}", platform::currentExceptionText());
    // Dropped: the re-route guard or the next network change tries again.
  }
}

void WebRTCPeer::networkChanged() {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ || !is_connected_ || !peer_supports_reroute_ || is_rerouting_) return;
  sendRestartSignal();
}

void WebRTCPeer::beginReroute() {
  if (!is_connected_ || !peer_supports_reroute_ || !session_token_) {
    disconnect();
    emitState(status::media_closed);
    return;
  }
  if (is_rerouting_) return;
  is_rerouting_ = true;
  const Uuid generation = generation_;
  if (const auto handler = on_reroute) handler(true);
  if (generation_ != generation) return;  // the owner ended the session from its handler
  emitState(status::switching_network);
  if (generation_ != generation) return;
  const bool relay_was_ready = reroute_relay_ && reroute_relay_ready_;
  openRerouteRelay();
  // A relay kept from a re-route that just finished is ready already and will not report it
  // again, so the viewer asks for the restart now instead of waiting for nothing.
  if (!is_host_ && relay_was_ready) sendRestartSignal();
  if (generation_ != generation) return;
  reroute_task_ = loop().schedule(kRerouteGuard, [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->is_rerouting_) return;
    self->disconnect();
    self->emitState(status::lost_while_switching);
  });
}

void WebRTCPeer::finishReroute() {
  if (!is_rerouting_) return;
  is_rerouting_ = false;
  reroute_task_.cancel();
  // The relay stays a little longer, so a second switch right after this one finds it open.
  const std::weak_ptr<SignalingTransport> held = reroute_relay_;
  const bool held_none = reroute_relay_ == nullptr;
  spare_relay_task_ = loop().schedule(kSpareRelayGrace, [weak = weak_from_this(), generation = generation_, held, held_none] {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation || self->is_rerouting_) return;
    const bool same = held_none ? self->reroute_relay_ == nullptr
                                : (self->reroute_relay_ && self->reroute_relay_ == held.lock());
    if (!same) return;
    if (const auto relay = std::exchange(self->reroute_relay_, nullptr)) relay->close();
    self->reroute_relay_ready_ = false;
  });
  if (const auto handler = on_reroute) handler(false);
}

void WebRTCPeer::openRerouteRelay() {
  if (!session_token_ || reroute_relay_) return;
  PendingTransport relay = services_.network->joinRelay(*session_token_, is_host_ ? "host" : "client");
  const std::weak_ptr<SignalingTransport> weak_relay = relay.transport;
  const auto guard = [weak = weak_from_this(), weak_relay, generation = generation_](auto&& work) {
    const auto self = weak.lock();
    const auto current = weak_relay.lock();
    if (!self || !current || self->generation_ != generation || self->reroute_relay_ != current) return;
    work(*self, current);
  };
  relay.transport->on_ready = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>& r) { self.rerouteRelayDidBecomeReady(r); });
  };
  relay.transport->on_message = [guard](const Bytes& frame) {
    guard([&frame](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>&) { self.rerouteRelayDidReceive(frame); });
  };
  relay.transport->on_failure = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>&) { self.rerouteRelayDidFail(); });
  };
  reroute_relay_ = relay.transport;
  relay.start();
}

void WebRTCPeer::rerouteRelayDidBecomeReady(const std::shared_ptr<SignalingTransport>& relay) {
  reroute_relay_ready_ = true;
  if (!relay->ice_servers().empty()) {
    ice_servers_ = relay->ice_servers();
    if (peer_connection_) peer_connection_->setIceServers(ice_servers_);
  }
  // The host waits for the viewer's request.
  if (!is_host_) sendRestartSignal();
}

void WebRTCPeer::rerouteRelayDidReceive(const Bytes& frame) {
  try {
    handleWireMessage(frame);
  } catch (...) {
    platform::logWarning("peer", "re-route relay frame refused: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::reroute_authentication_failed);
  }
}

void WebRTCPeer::rerouteRelayDidFail() {
  reroute_relay_ = nullptr;  // it failed by itself: nothing to close
  reroute_relay_ready_ = false;
  if (!is_rerouting_) return;
  reroute_retry_task_ = loop().schedule(kRelayRetryDelay, [weak = weak_from_this(), generation = generation_] {
    const auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->is_rerouting_) return;
    self->openRerouteRelay();
  });
}

}  // namespace kv::peer
