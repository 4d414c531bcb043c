// The peer's side of a network switch (see reroute_controller.h): when it starts and ends,
// the session's own relay room, and the viewer's requests for an ICE restart.

#include <utility>

#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {

using signalling::SignalPacket;
using signalling::SignalingTransport;

void WebRTCPeer::sendRestartSignal() {
  // Not sent, it is dropped: the re-route guard or the next network change tries again.
  const SignalPacket restart{.kind = SignalPacket::kind_restart, .epoch = session_->epoch};
  succeeds("ICE restart request not sent", [&] { sendSignal(restart); });
}

void WebRTCPeer::networkChanged() {
  KV_ASSERT_MAIN_THREAD();
  const SessionState& s = *session_;
  if (is_host_ || !s.control.isConnected() || !s.control.peerSupportsReroute() || s.reroute.isRerouting()) return;
  sendRestartSignal();
}

void WebRTCPeer::beginReroute() {
  SessionState& s = *session_;
  if (!s.control.isConnected() || !s.control.peerSupportsReroute() || !s.token) return fail(status::media_closed);
  // The guard belongs to the session: it goes with a teardown.
  if (!s.reroute.begin([this] { fail(status::lost_while_switching); })) return;
  if (!survives([this] { if (const auto handler = on_reroute) handler(true); })) return;
  if (!survives([this] { emitState(status::switching_network); })) return;
  const bool relay_was_ready = session_->reroute.relayIsReady();
  openRerouteRelay();
  // A relay kept from a re-route that just finished is ready already and will not report it
  // again, so the viewer asks for the restart now instead of waiting for nothing.
  if (!is_host_ && relay_was_ready) sendRestartSignal();
}

void WebRTCPeer::finishReroute() {
  if (!session_->reroute.finish()) return;
  if (const auto handler = on_reroute) handler(false);
}

void WebRTCPeer::openRerouteRelay() {
  SessionState& s = *session_;
  if (!s.token || s.reroute.relay()) return;
  PendingTransport relay = services_.network->joinRelay(*s.token, is_host_ ? "host" : "client");
  const std::weak_ptr<SignalingTransport> weak_relay = relay.transport;
  const auto guard = forSession([weak_relay](WebRTCPeer& self, const auto& work) {
    if (const auto current = weak_relay.lock(); current && self.session_->reroute.relay() == current) work(self, current);
  });
  relay.transport->on_ready = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>& ready) {
      SessionState& now = *self.session_;
      now.reroute.relayReady();
      if (!ready->ice_servers().empty()) {
        now.ice_servers = ready->ice_servers();
        if (now.media) now.media->setIceServers(now.ice_servers);
      }
      // The host waits for the viewer's request.
      if (!self.is_host_) self.sendRestartSignal();
    });
  };
  relay.transport->on_message = [guard](const Bytes& frame) {
    guard([&frame](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>&) {
      self.receiveWire(frame, status::reroute_authentication_failed);
    });
  };
  relay.transport->on_failure = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>&) {
      self.session_->reroute.relayFailed([&self] { self.openRerouteRelay(); });
    });
  };
  s.reroute.relayOpened(relay.transport);
  relay.start();
}

}  // namespace kv::peer
