#include "transport/peer/webrtc_peer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kv::peer {

std::shared_ptr<WebRTCPeer> WebRTCPeer::create(bool is_host, PeerServices services) {
  return std::shared_ptr<WebRTCPeer>(new WebRTCPeer(is_host, std::move(services)));
}

WebRTCPeer::WebRTCPeer(bool is_host, PeerServices services)
    : is_host_(is_host),
      services_(std::move(services)),
      control_mailbox_(signalling::ControlMailbox::create(*services_.run_loop)),
      generation_(Uuid::random()) {}

WebRTCPeer::~WebRTCPeer() {
  // Nothing may outlive the peer: close what is open without telling anyone.
  on_disconnect = nullptr;
  on_state = nullptr;
  disconnect();
}

signalling::NetworkDiagnosis WebRTCPeer::network_diagnosis() const {
  return signalling::NetworkDiagnosis{local_network_, remote_network_, is_host_};
}

void WebRTCPeer::emitState(std::string_view line) {
  if (const auto handler = on_state) handler(std::string(line));
}

WebRTCPeer::SessionPoster WebRTCPeer::sessionPoster() {
  return [weak = weak_from_this(), generation = generation_, &loop = loop()](std::function<void(WebRTCPeer&)> work) {
    loop.post([weak, generation, work = std::move(work)] {
      const auto self = weak.lock();
      if (!self || self->generation_ != generation) return;
      work(*self);
    });
  };
}

bool WebRTCPeer::invitationIsLive(const core::PairingInvitation& invitation) const {
  return invitation.expires_at > loop().now();
}

double WebRTCPeer::secondsLeft(const core::PairingInvitation& invitation, bool at_most_120) const {
  double left = invitation.expires_at.since_reference - loop().now().since_reference;
  if (!std::isfinite(left)) left = 1;
  left = std::max(left, 1.0);
  if (at_most_120) left = std::min(left, 120.0);
  return left;
}

std::string WebRTCPeer::directFailureText(std::string_view text) const {
  if (const auto advice = network_diagnosis().problem()) {
    return std::string(direct_failure_prefix) + " " + *advice;
  }
  return std::string(text);
}

}  // namespace kv::peer
