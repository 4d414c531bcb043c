// The single teardown path: every stop, every start and every failure ends here.

#include "platform/main_thread.h"
#include "transport/peer/webrtc_peer.h"

namespace kv::peer {

void WebRTCPeer::disconnect() {
  KV_ASSERT_MAIN_THREAD();
  // Decided before anything is cleared: only a session that reached a transport, a media
  // session or an epoch tells the owner.
  const bool notify = signaling_ != nullptr || peer_connection_ != nullptr || session_epoch_.has_value();

  // From here on every pending handler of the ended session is inert.
  generation_ = Uuid::random();

  timeout_task_.cancel();
  if (const auto transport = std::exchange(signaling_, nullptr)) transport->close();
  if (const auto relay = std::exchange(pending_relay_, nullptr)) relay->close();
  lan_fallback_task_.cancel();
  relay_rejoin_task_.cancel();
  relay_failures_ = 0;
  reroute_task_.cancel();
  reroute_retry_task_.cancel();
  spare_relay_task_.cancel();
  if (const auto relay = std::exchange(reroute_relay_, nullptr)) relay->close();
  reroute_relay_ready_ = false;
  session_token_.reset();
  is_rerouting_ = false;
  peer_supports_reroute_ = false;
  viewer_supports_cursor_ = false;
  last_restart_uptime_ = 0;
  route_is_local_ = true;
  remote_network_.reset();
  peer_supports_network_ = false;
  did_send_network_ = false;
  ice_servers_.clear();
  is_relay_signaling_ = false;

  // The listener's handlers go first, so its cancellation reports nothing.
  if (const auto listener = std::move(listener_)) listener->cancel();

  control_mailbox_->reset(nullptr, nullptr, nullptr);
  if (const auto channel = std::exchange(control_channel_, nullptr)) {
    channel->setHandlers({});
    channel->close();
  }
  if (const auto relay = std::exchange(frame_relay_, nullptr)) {
    relay->stop();
    if (video_track_) video_track_->removeRenderer(relay);
  }
  if (const auto track = std::exchange(video_track_, nullptr)) track->setEnabled(false);
  if (const auto connection = std::exchange(peer_connection_, nullptr)) {
    connection->setObserver({});
    connection->close();
  }

  handshake_.reset();
  secure_channel_.reset();
  identity_.reset();
  pairing_invitation_.reset();
  remote_invitation_.reset();
  session_epoch_.reset();
  peer_name_.reset();

  is_connected_ = false;
  viewer_supports_display_control_ = false;
  host_supports_display_control_ = false;
  is_accepted_ = false;
  did_notify_authenticated_ = false;
  has_remote_control_ready_ = false;
  handshake_verified_ = false;
  is_setting_remote_description_ = false;

  pending_ice_.clear();
  pending_geometry_.reset();
  last_input_sequence_.reset();
  trailing_frame_task_.cancel();
  last_frame_.reset();
  last_buffer_width_ = 0;
  last_buffer_height_ = 0;
  last_bwe_profile_.reset();

  if (notify) {
    if (const auto handler = on_disconnect) handler();
  }
}

}  // namespace kv::peer
