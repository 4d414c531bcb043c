#include "transport/peer/webrtc_peer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/session_state.h"

namespace kv::peer {

std::shared_ptr<WebRTCPeer> WebRTCPeer::create(bool is_host, PeerServices services) {
  std::shared_ptr<WebRTCPeer> peer(new WebRTCPeer(is_host, std::move(services)));
  peer->session_ = peer->newSession();
  return peer;
}

std::unique_ptr<SessionState> WebRTCPeer::newSession() {
  auto session =
      std::make_unique<SessionState>(loop(), services_.network.get(), negotiationHooks(), hostingHooks(), controlHooks(),
                                     rerouteHooks(), linkHooks(),
                                     [this](const signalling::SignalPacket& packet) { sendSignal(packet); }, is_host_);
  session->control.setSessionRoutes(is_host_, *this);
  return session;
}

WebRTCPeer::WebRTCPeer(bool is_host, PeerServices services)
    : is_host_(is_host),
      services_(std::move(services)) {}

WebRTCPeer::~WebRTCPeer() {
  // Nothing may outlive the peer: close what is open without telling anyone.
  on_disconnect = nullptr;
  on_state = nullptr;
  disconnect();
}

// The single teardown path: every stop, every start and every failure ends here.
void WebRTCPeer::disconnect() {
  KV_ASSERT_MAIN_THREAD();
  // Decided before anything is cleared: only a session that reached a transport, a media
  // session or an epoch tells the owner.
  const bool notify = session_->link.transport() || session_->media || session_->epoch;
  // From here on every pending handler of the ended session is inert.
  generation_.advance();
  std::exchange(session_, newSession())->close();
  if (notify) {
    if (const auto handler = on_disconnect) handler();
  }
}

void WebRTCPeer::emitState(std::string_view line) {
  if (const auto handler = on_state) handler(std::string(line));
}

void WebRTCPeer::fail(std::string_view line) {
  disconnect();
  emitState(line);
}

WebRTCPeer::SessionPoster WebRTCPeer::sessionPoster() {
  return [run = forSession([](WebRTCPeer&, const std::function<void()>& work) { work(); }),
          &loop = loop()](std::function<void()> work) { loop.post([run, work = std::move(work)] { run(work); }); };
}

bool WebRTCPeer::survives(const std::function<void()>& step) {
  const auto generation = generation_.current();
  step();
  return generation_.isCurrent(generation);
}

double WebRTCPeer::secondsLeft(const core::PairingInvitation& invitation, bool at_most_120) const {
  const double left = invitation.expires_at.since_reference - loop().now().since_reference;
  return at_most_120 && std::isfinite(left) ? std::min(left, 120.0) : left;
}

std::string WebRTCPeer::directFailureText(std::string_view text) const {
  if (const auto advice = network_diagnosis().problem()) {
    return std::string(direct_failure_prefix) + " " + *advice;
  }
  return std::string(text);
}

signalling::NetworkDiagnosis WebRTCPeer::network_diagnosis() const {
  return signalling::NetworkDiagnosis{local_network_, session_->reports.remote(), is_host_};
}

}  // namespace kv::peer
