#include "tools/viewer/viewer_link_peer.h"

#include <utility>

namespace kv::viewer {

PeerViewerLink::PeerViewerLink(std::shared_ptr<peer::WebRTCPeer> peer) : peer_(std::move(peer)) {}

PeerViewerLink::~PeerViewerLink() {
  // The owner's handlers must not outlive it.
  setEvents({});
}

void PeerViewerLink::setEvents(Events events) {
  peer_->on_state = std::move(events.on_state);
  peer_->on_authenticated = std::move(events.on_authenticated);
  peer_->on_geometry = std::move(events.on_geometry);
  peer_->on_display_state = std::move(events.on_display_state);
  peer_->on_wallpaper = std::move(events.on_wallpaper);
  peer_->on_frame = std::move(events.on_frame);
  peer_->on_disconnect = std::move(events.on_disconnect);
}

void PeerViewerLink::connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable) {
  peer_->connect(invitation, lan_reachable);
}

void PeerViewerLink::disconnect() { peer_->disconnect(); }

void PeerViewerLink::sendInput(const core::InputEvent& event) { peer_->sendInput(event); }

void PeerViewerLink::requestDisplay(const core::DisplayRequest& request) { peer_->requestDisplay(request); }

bool PeerViewerLink::isConnected() const { return peer_->is_connected(); }

std::optional<platform::Uuid> PeerViewerLink::sessionEpoch() const { return peer_->session_epoch(); }

void PeerViewerLink::readStatistics(std::function<void(std::map<std::string, double>)> completion) {
  peer_->readStatistics(std::move(completion));
}

}  // namespace kv::viewer
