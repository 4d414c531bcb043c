#pragma once

// ViewerLink over the product's connection engine in the viewer role.

#include <memory>

#include "tools/viewer/viewer_link.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::viewer {

class PeerViewerLink final : public ViewerLink {
 public:
  // `peer` must have been created in the viewer role.
  explicit PeerViewerLink(std::shared_ptr<peer::WebRTCPeer> peer);
  ~PeerViewerLink() override;

  void setEvents(Events events) override;
  void connect(const core::PairingInvitation& invitation, std::optional<bool> lan_reachable) override;
  void disconnect() override;
  void sendInput(const core::InputEvent& event) override;
  void requestDisplay(const core::DisplayRequest& request) override;
  bool isConnected() const override;
  std::optional<platform::Uuid> sessionEpoch() const override;
  void readStatistics(std::function<void(std::map<std::string, double>)> completion) override;

  peer::WebRTCPeer& peer() { return *peer_; }

 private:
  std::shared_ptr<peer::WebRTCPeer> peer_;
};

}  // namespace kv::viewer
