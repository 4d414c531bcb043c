// The control data channel: binding it to the mailbox, its state, the readiness exchange that
// marks the session connected, the dispatch of every received packet by kind, and the viewer's
// sends.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;
using signalling::TransportError;

constexpr std::int64_t kMaxGeometryPixels = 16'384;

bool contains(const std::optional<std::vector<std::string>>& features, std::string_view feature) {
  return features && std::find(features->begin(), features->end(), feature) != features->end();
}

ControlPacket packetOf(const char* kind, const platform::Uuid& epoch) {
  ControlPacket packet;
  packet.kind = kind;
  packet.epoch = epoch;
  return packet;
}

bool isUsableGeometry(const core::DisplayGeometry& geometry) {
  const auto inRange = [](std::int64_t pixels) { return pixels >= 1 && pixels <= kMaxGeometryPixels; };
  return inRange(geometry.pixel_width) && inRange(geometry.pixel_height) && std::isfinite(geometry.scale) &&
         geometry.scale > 0;
}

}  // namespace

void WebRTCPeer::bindControlMailbox(const std::shared_ptr<MediaDataChannel>& channel) {
  const std::weak_ptr<MediaDataChannel> weak_channel = channel;
  control_mailbox_->reset(
      channel.get(),
      [weak = weak_from_this(), generation = generation_, weak_channel](const Bytes& message) {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        const auto bound = weak_channel.lock();
        if (!bound || self->control_channel_ != bound) return;  // a message of an old channel
        self->receiveControlMessage(message);
      },
      [weak = weak_from_this(), generation = generation_] {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->controlQueueOverflowed();
      });

  // The media thread only hands messages over; everything else happens on the main loop.
  MediaDataChannel::Handlers handlers;
  handlers.on_message = [mailbox = std::weak_ptr(control_mailbox_), source = channel.get()](Bytes message) {
    if (const auto inbox = mailbox.lock()) inbox->push(std::move(message), source);
  };
  handlers.on_state_change = [post = sessionPoster(), weak_channel] {
    post([weak_channel](WebRTCPeer& self) {
      if (const auto changed = weak_channel.lock()) self.handleControlChannelState(changed);
    });
  };
  channel->setHandlers(std::move(handlers));
}

void WebRTCPeer::handleControlChannelState(const std::shared_ptr<MediaDataChannel>& channel) {
  if (!channel || channel != control_channel_) return;
  switch (channel->readyState()) {
    case DataChannelState::open: {
      const Uuid generation = generation_;
      if (session_epoch_) sendReady();
      if (generation_ == generation) markControlReady();
      break;
    }
    case DataChannelState::closed:
      disconnect();
      emitState(status::control_closed);
      break;
    case DataChannelState::connecting:
    case DataChannelState::closing:
      break;
  }
}

void WebRTCPeer::sendReady() {
  ControlPacket ready = packetOf(ControlPacket::kind_ready, *session_epoch_);
  ready.features = std::vector<std::string>{signalling::reroute_feature};
  sendControlPacket(ready);
}

void WebRTCPeer::markControlReady() {
  if (is_connected_ || !has_remote_control_ready_ || !controlChannelIsOpen()) return;
  is_connected_ = true;
  timeout_task_.cancel();
  const Uuid generation = generation_;
  emitState(is_relay_signaling_ ? status::connected_internet : status::connected_local);
  if (generation_ != generation) return;  // the owner ended the session from its handler
  if (pending_geometry_) sendGeometry(*pending_geometry_);
  if (generation_ != generation) return;
  if (!is_host_) sendViewerProfile();
}

void WebRTCPeer::sendViewerProfile() {
  if (is_host_ || !session_epoch_) return;
  ControlPacket packet = packetOf(ControlPacket::kind_profile, *session_epoch_);
  packet.profile = current_profile_;
  packet.features = std::vector<std::string>{signalling::display_control_feature, signalling::cursor_feature};
  sendControlPacket(packet);
}

void WebRTCPeer::receiveControlMessage(const Bytes& message) {
  try {
    handleControlPacket(message);
  } catch (...) {
    platform::logWarning("peer", "control message refused: {}", platform::currentExceptionText());
    // What was wrong is not shown: the sender may be hostile, and the line is the same.
    disconnect();
    emitState(status::invalid_control_message);
  }
}

void WebRTCPeer::controlQueueOverflowed() {
  disconnect();
  emitState(status::control_overloaded);
}

void WebRTCPeer::handleControlPacket(const Bytes& message) {
  if (!is_accepted_) throw TransportError::authentication();
  if (message.size() > control_message_max_bytes) throw TransportError::authentication();
  if (!session_epoch_) throw TransportError::authentication();
  const ControlPacket packet =
      signalling::decodeControlPacket(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (packet.epoch != *session_epoch_) return;  // another session's packet

  const std::string& kind = packet.kind;
  if (kind == ControlPacket::kind_ready) {
    if (contains(packet.features, signalling::reroute_feature)) peer_supports_reroute_ = true;
    if (!has_remote_control_ready_) {
      // Only the first "ready" is answered, so the two ends cannot bounce it for ever.
      has_remote_control_ready_ = true;
      const Uuid generation = generation_;
      sendReady();
      if (generation_ != generation) return;
    }
    markControlReady();
    return;
  }
  if (!is_connected_) throw TransportError::authentication();

  if (kind == ControlPacket::kind_input) {
    if (!is_host_ || !packet.input || packet.input->session_epoch != *session_epoch_) return;
    if (last_input_sequence_ && *last_input_sequence_ >= packet.input->sequence) return;  // stale or repeated
    last_input_sequence_ = packet.input->sequence;
    if (const auto handler = on_input) handler(*packet.input);
  } else if (kind == ControlPacket::kind_geometry) {
    if (is_host_ || !packet.geometry || !isUsableGeometry(*packet.geometry)) throw TransportError::malformed();
    if (const auto handler = on_geometry) handler(*packet.geometry);
  } else if (kind == ControlPacket::kind_profile) {
    if (!is_host_ || !packet.profile || !isSupportedStreamProfile(*packet.profile)) throw TransportError::malformed();
    // The viewer may only lower the frame rate: size, codec and bitrate stay the host's.
    core::StreamProfile applied = host_profile_;
    applied.target_fps = std::min(packet.profile->target_fps, host_profile_.target_fps);
    applyProfile(applied);
    if (contains(packet.features, signalling::cursor_feature)) viewer_supports_cursor_ = true;
    if (contains(packet.features, signalling::display_control_feature) && !viewer_supports_display_control_) {
      viewer_supports_display_control_ = true;
      if (const auto handler = on_viewer_display_control) handler();
    }
  } else if (kind == ControlPacket::kind_display) {
    if (is_host_ || !packet.display || !packet.display->isValid()) throw TransportError::malformed();
    host_supports_display_control_ = true;
    if (const auto handler = on_display_state) handler(*packet.display);
  } else if (kind == ControlPacket::kind_wallpaper) {
    if (is_host_ || !packet.wallpaper || packet.wallpaper->empty() || packet.wallpaper->size() > wallpaper_max_bytes) {
      throw TransportError::malformed();
    }
    if (const auto handler = on_wallpaper) handler(*packet.wallpaper);
  } else if (kind == ControlPacket::kind_command) {
    if (!is_host_ || !viewer_supports_display_control_) throw TransportError::malformed();
    // A command this host does not know is skipped: newer viewers may know more of them.
    const auto command = packet.command ? core::caseNamed<core::MacCommand>(*packet.command) : std::nullopt;
    if (command) {
      if (const auto handler = on_command) handler(*command);
    }
  } else if (kind == ControlPacket::kind_display_request) {
    if (!is_host_ || !viewer_supports_display_control_ || !packet.display_request || !packet.display_request->isValid()) {
      throw TransportError::malformed();
    }
    if (const auto handler = on_display_request) handler(*packet.display_request);
  } else if (kind == ControlPacket::kind_cursor) {
    if (is_host_ || !packet.cursor || !packet.cursor->isValid()) throw TransportError::malformed();
    if (const auto handler = on_cursor) handler(*packet.cursor);
  } else if (kind == ControlPacket::kind_signal) {
    const bool carried = packet.signal && (packet.signal->kind == signalling::SignalPacket::kind_restart ||
                                           packet.signal->kind == signalling::SignalPacket::kind_offer ||
                                           packet.signal->kind == signalling::SignalPacket::kind_answer ||
                                           packet.signal->kind == signalling::SignalPacket::kind_ice);
    if (!peer_supports_reroute_ || !carried) throw TransportError::malformed();
    handleSignal(*packet.signal);
  } else {
    throw TransportError::malformed();
  }
}

void WebRTCPeer::sendInput(const core::InputEvent& event) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ || !is_connected_ || is_rerouting_ || !session_epoch_ || event.session_epoch != *session_epoch_) return;
  ControlPacket packet = packetOf(ControlPacket::kind_input, *session_epoch_);
  packet.input = event;
  sendControlPacket(packet);
}

void WebRTCPeer::sendCommand(core::MacCommand command) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ || !host_supports_display_control_ || !is_connected_ || !session_epoch_) return;
  ControlPacket packet = packetOf(ControlPacket::kind_command, *session_epoch_);
  packet.command = std::string(core::caseName(command));
  sendControlPacket(packet);
}

void WebRTCPeer::requestDisplay(const core::DisplayRequest& request) {
  KV_ASSERT_MAIN_THREAD();
  if (is_host_ || !host_supports_display_control_ || !is_connected_ || !session_epoch_ || !request.isValid()) return;
  ControlPacket packet = packetOf(ControlPacket::kind_display_request, *session_epoch_);
  packet.display_request = request;
  sendControlPacket(packet);
}

}  // namespace kv::peer
