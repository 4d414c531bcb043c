// The peer's side of a network switch (see reroute_controller.h): when it starts and ends,
// the session's own relay room, and the viewer's requests for an ICE restart.

#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {

using signalling::SignalPacket;

void WebRTCPeer::sendRestartSignal() {
  // Not sent, it is dropped: the re-route guard or the next network change tries again.
  const SignalPacket restart{.kind = SignalPacket::kind_restart, .epoch = session_->epoch};
  platform::succeedsOrLogs("peer", "ICE restart request not sent", [&] { sendSignal(restart); });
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
  // The pairing-time connection may ride the very path that was lost, open but silent: a
  // sealed signal sent into it would be lost and, the sealed channel being strictly ordered,
  // every later one refused. The session's relay room carries the signals from now on.
  s.link.close();
  if (!survives([this] { if (const auto handler = on_reroute) handler(true); })) return;
  if (!survives([this] { emitState(status::switching_network); })) return;
  const bool relay_was_ready = session_->reroute.relayIsReady();
  session_->reroute.openRelay();
  // A relay kept from a re-route that just finished is ready already and will not report it
  // again, so the viewer asks for the restart now instead of waiting for nothing.
  if (!is_host_ && relay_was_ready) sendRestartSignal();
}

void WebRTCPeer::finishReroute() {
  if (!session_->reroute.finish()) return;
  if (const auto handler = on_reroute) handler(false);
}

RerouteController::Hooks WebRTCPeer::rerouteHooks() {
  RerouteController::Hooks hooks;
  hooks.join = [this] { return services_.network->joinRelay(*session_->token, is_host_ ? "host" : "client"); };
  hooks.relay_ready = [this](const std::vector<signalling::IceServer>& servers) {
    if (!servers.empty()) {
      session_->ice_servers = servers;
      if (session_->media) session_->media->setIceServers(servers);
    }
    // The host waits for the viewer's request.
    if (!is_host_) sendRestartSignal();
  };
  hooks.message = [this](const Bytes& frame) { receiveWire(frame, status::reroute_authentication_failed); };
  return hooks;
}

}  // namespace kv::peer
