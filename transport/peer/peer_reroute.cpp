// Keeping a connected session through a network change: when ICE fails after the control
// channel was up, both ends meet in a relay room of their own (keyed by the session token),
// the viewer asks for an ICE restart through it, and the host offers again with new ICE
// credentials. The pairing's secure channel keeps its keys and sequence numbers throughout.

#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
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

void WebRTCPeer::sendRestartSignal() {
  SignalPacket restart;
  restart.kind = SignalPacket::kind_restart;
  restart.epoch = session_->epoch;
  try {
    sendSignal(restart);
  } catch (...) {
    // Dropped: the re-route guard or the next network change tries again.
    platform::logWarning("peer", "ICE restart request not sent: {}", platform::currentExceptionText());
  }
}

void WebRTCPeer::networkChanged() {
  KV_ASSERT_MAIN_THREAD();
  const SessionState& s = *session_;
  if (is_host_ || !s.is_connected || !s.peer_supports_reroute || s.is_rerouting) return;
  sendRestartSignal();
}

void WebRTCPeer::beginReroute() {
  SessionState& s = *session_;
  if (!s.is_connected || !s.peer_supports_reroute || !s.token) return fail(status::media_closed);
  if (s.is_rerouting) return;
  s.is_rerouting = true;
  const Uuid generation = generation_;
  if (const auto handler = on_reroute) handler(true);
  if (generation_ != generation) return;  // the owner ended the session from its handler
  emitState(status::switching_network);
  if (generation_ != generation) return;
  const bool relay_was_ready = s.reroute_relay && s.reroute_relay_ready;
  openRerouteRelay();
  // A relay kept from a re-route that just finished is ready already and will not report it
  // again, so the viewer asks for the restart now instead of waiting for nothing.
  if (!is_host_ && relay_was_ready) sendRestartSignal();
  if (generation_ != generation) return;
  session_->reroute_task = scheduleForSession(kRerouteGuard, [](WebRTCPeer& self) {
    if (self.session_->is_rerouting) self.fail(status::lost_while_switching);
  });
}

void WebRTCPeer::finishReroute() {
  SessionState& s = *session_;
  if (!s.is_rerouting) return;
  s.is_rerouting = false;
  s.reroute_task.cancel();
  // The relay stays a little longer, so a second switch right after this one finds it open.
  const std::weak_ptr<SignalingTransport> held = s.reroute_relay;
  const bool held_none = s.reroute_relay == nullptr;
  s.spare_relay_task = scheduleForSession(kSpareRelayGrace, [held, held_none](WebRTCPeer& self) {
    SessionState& now = *self.session_;
    if (now.is_rerouting) return;
    const bool same = held_none ? now.reroute_relay == nullptr : (now.reroute_relay && now.reroute_relay == held.lock());
    if (!same) return;
    if (const auto relay = std::exchange(now.reroute_relay, nullptr)) relay->close();
    now.reroute_relay_ready = false;
  });
  if (const auto handler = on_reroute) handler(false);
}

void WebRTCPeer::openRerouteRelay() {
  SessionState& s = *session_;
  if (!s.token || s.reroute_relay) return;
  PendingTransport relay = services_.network->joinRelay(*s.token, is_host_ ? "host" : "client");
  const std::weak_ptr<SignalingTransport> weak_relay = relay.transport;
  const auto guard = [weak = weak_from_this(), weak_relay, generation = generation_](auto&& work) {
    const auto self = weak.lock();
    const auto current = weak_relay.lock();
    if (!self || !current || self->generation_ != generation || self->session_->reroute_relay != current) return;
    work(*self, current);
  };
  relay.transport->on_ready = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>& r) { self.rerouteRelayDidBecomeReady(r); });
  };
  relay.transport->on_message = [guard](const Bytes& frame) {
    guard([&frame](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>&) {
      try {
        self.handleWireMessage(frame);
      } catch (...) {
        platform::logWarning("peer", "re-route relay frame refused: {}", platform::currentExceptionText());
        self.fail(status::reroute_authentication_failed);
      }
    });
  };
  relay.transport->on_failure = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>&) { self.rerouteRelayDidFail(); });
  };
  s.reroute_relay = relay.transport;
  relay.start();
}

void WebRTCPeer::rerouteRelayDidBecomeReady(const std::shared_ptr<SignalingTransport>& relay) {
  SessionState& s = *session_;
  s.reroute_relay_ready = true;
  if (!relay->ice_servers().empty()) {
    s.ice_servers = relay->ice_servers();
    if (s.media) s.media->setIceServers(s.ice_servers);
  }
  // The host waits for the viewer's request.
  if (!is_host_) sendRestartSignal();
}

void WebRTCPeer::rerouteRelayDidFail() {
  SessionState& s = *session_;
  s.reroute_relay = nullptr;  // it failed by itself: nothing to close
  s.reroute_relay_ready = false;
  if (!s.is_rerouting) return;
  s.reroute_retry_task = scheduleForSession(kRelayRetryDelay, [](WebRTCPeer& self) {
    if (self.session_->is_rerouting) self.openRerouteRelay();
  });
}

}  // namespace kv::peer
