// The control data channel: binding it to the mailbox, its state, the readiness exchange that
// marks the session connected, what each received kind does, and the sends.

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/peer/session_state.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::ControlPacket;
using signalling::hasFeature;
using signalling::SignalPacket;
using signalling::TransportError;

}  // namespace

void WebRTCPeer::bindControlMailbox(const std::shared_ptr<MediaDataChannel>& channel) {
  const std::weak_ptr<MediaDataChannel> weak_channel = channel;
  control_mailbox_->reset(
      channel.get(),
      [weak = weak_from_this(), generation = generation_, weak_channel](const Bytes& message) {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        const auto bound = weak_channel.lock();
        if (!bound || self->session_->control.channel() != bound) return;  // a message of an old channel
        try {
          self->handleControlPacket(message);
        } catch (...) {
          // What was wrong is not shown: the sender may be hostile, and the line is the same.
          platform::logWarning("peer", "control message refused: {}", platform::currentExceptionText());
          self->fail(status::invalid_control_message);
        }
      },
      [weak = weak_from_this(), generation = generation_] {
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->fail(status::control_overloaded);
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
  if (!channel || channel != session_->control.channel()) return;
  switch (channel->readyState()) {
    case DataChannelState::open: {
      const Uuid generation = generation_;
      if (session_->epoch) sendReady();
      if (generation_ == generation) markControlReady();
      break;
    }
    case DataChannelState::closed:
      fail(status::control_closed);
      break;
    case DataChannelState::connecting:
    case DataChannelState::closing:
      break;
  }
}

void WebRTCPeer::sendReady() { sendControlPacket(ControlChannel::ready(*session_->epoch)); }

void WebRTCPeer::sendControlPacket(const ControlPacket& packet) {
  const auto result = session_->control.send(packet);
  if (result == ControlChannel::SendResult::not_encoded) return fail(status::control_not_encoded);
  if (result == ControlChannel::SendResult::congested) return fail(status::control_congested);
}

void WebRTCPeer::markControlReady() {
  SessionState& s = *session_;
  if (s.is_connected || !s.control.isReady()) return;
  s.is_connected = true;
  s.timeout_task.cancel();
  const Uuid generation = generation_;
  emitState(s.is_relay_signaling ? status::connected_internet : status::connected_local);
  if (generation_ != generation) return;  // the owner ended the session from its handler
  if (session_->pending_geometry) sendGeometry(*session_->pending_geometry);
  if (generation_ != generation) return;
  sendViewerProfile();
}

void WebRTCPeer::sendViewerProfile() {
  if (is_host_ || !session_->epoch) return;
  ControlPacket packet;
  packet.kind = ControlPacket::kind_profile;
  packet.epoch = *session_->epoch;
  packet.profile = current_profile_;
  packet.features = std::vector<std::string>{signalling::display_control_feature, signalling::cursor_feature};
  sendControlPacket(packet);
}

void WebRTCPeer::handleControlPacket(const Bytes& message) {
  SessionState& s = *session_;
  if (!s.is_accepted || !s.epoch) throw TransportError::authentication();
  s.control.receive(message, *s.epoch, s.is_connected, s.viewer_supports_display_control);
}

std::vector<ControlChannel::Route> WebRTCPeer::controlRoutes() {
  return {
      {ControlPacket::kind_ready, ControlChannel::Receiver::either, false,
       [this](const ControlPacket& packet) {
         SessionState& now = *session_;
         if (hasFeature(packet.features, signalling::reroute_feature)) now.peer_supports_reroute = true;
         if (now.control.noteRemoteReady()) {
           const Uuid generation = generation_;
           sendReady();
           if (generation_ != generation) return;
         }
         markControlReady();
       }},
      {ControlPacket::kind_input, ControlChannel::Receiver::either, false,
       [this](const ControlPacket& packet) {
         // Input reaching a viewer, or of another epoch, is dropped rather than refused.
         SessionState& now = *session_;
         if (!is_host_ || !packet.input || packet.input->session_epoch != *now.epoch) return;
         if (now.last_input_sequence && *now.last_input_sequence >= packet.input->sequence) return;  // stale or repeated
         now.last_input_sequence = packet.input->sequence;
         if (const auto handler = on_input) handler(*packet.input);
       }},
      {ControlPacket::kind_geometry, ControlChannel::Receiver::viewer, false,
       [this](const ControlPacket& packet) {
         if (!packet.geometry || !packet.geometry->isValid()) throw TransportError::malformed();
         if (const auto handler = on_geometry) handler(*packet.geometry);
       }},
      {ControlPacket::kind_profile, ControlChannel::Receiver::host, false,
       [this](const ControlPacket& packet) {
         if (!packet.profile || !packet.profile->isSupported()) throw TransportError::malformed();
         // The viewer may only lower the frame rate: size, codec and bitrate stay the host's.
         core::StreamProfile applied = host_profile_;
         applied.target_fps = std::min(packet.profile->target_fps, host_profile_.target_fps);
         applyProfile(applied);
         SessionState& now = *session_;
         if (hasFeature(packet.features, signalling::cursor_feature)) now.viewer_supports_cursor = true;
         if (hasFeature(packet.features, signalling::display_control_feature) && !now.viewer_supports_display_control) {
           now.viewer_supports_display_control = true;
           if (const auto handler = on_viewer_display_control) handler();
         }
       }},
      {ControlPacket::kind_display, ControlChannel::Receiver::viewer, false,
       [this](const ControlPacket& packet) {
         if (!packet.display || !packet.display->isValid()) throw TransportError::malformed();
         session_->host_supports_display_control = true;
         if (const auto handler = on_display_state) handler(*packet.display);
       }},
      {ControlPacket::kind_wallpaper, ControlChannel::Receiver::viewer, false,
       [this](const ControlPacket& packet) {
         if (!packet.wallpaper || packet.wallpaper->empty() || packet.wallpaper->size() > wallpaper_max_bytes) {
           throw TransportError::malformed();
         }
         if (const auto handler = on_wallpaper) handler(*packet.wallpaper);
       }},
      {ControlPacket::kind_command, ControlChannel::Receiver::host, true,
       [this](const ControlPacket& packet) {
         // A command this host does not know is skipped: newer viewers may know more of them.
         const auto command = packet.command ? core::caseNamed<core::MacCommand>(*packet.command) : std::nullopt;
         if (!command) return;
         if (const auto handler = on_command) handler(*command);
       }},
      {ControlPacket::kind_display_request, ControlChannel::Receiver::host, true,
       [this](const ControlPacket& packet) {
         if (!packet.display_request || !packet.display_request->isValid()) throw TransportError::malformed();
         if (const auto handler = on_display_request) handler(*packet.display_request);
       }},
      {ControlPacket::kind_cursor, ControlChannel::Receiver::viewer, false,
       [this](const ControlPacket& packet) {
         if (!packet.cursor || !packet.cursor->isValid()) throw TransportError::malformed();
         if (const auto handler = on_cursor) handler(*packet.cursor);
       }},
      {ControlPacket::kind_signal, ControlChannel::Receiver::either, false,
       [this](const ControlPacket& packet) {
         // Only what a re-route needs travels here.
         const std::string kind = packet.signal ? packet.signal->kind : std::string();
         const bool carried = kind == SignalPacket::kind_restart || kind == SignalPacket::kind_offer ||
                              kind == SignalPacket::kind_answer || kind == SignalPacket::kind_ice;
         if (!session_->peer_supports_reroute || !carried) throw TransportError::malformed();
         handleSignal(*packet.signal);
       }},
  };
}

// --- Sends ----------------------------------------------------------------------------------

template <typename T>
void WebRTCPeer::sendWhen(bool condition, const char* kind, std::optional<T> ControlPacket::*field, const T& value,
                          bool fit) {
  if (!condition || !session_->is_connected || !session_->epoch) return;
  ControlPacket packet;
  packet.kind = kind;
  packet.epoch = *session_->epoch;
  packet.*field = value;
  if (!fit) return sendControlPacket(packet);
  if (const auto fitted = fitToControlMessageLimit(std::move(packet))) sendControlPacket(*fitted);
}

void WebRTCPeer::sendInput(const core::InputEvent& event) {
  KV_ASSERT_MAIN_THREAD();
  const SessionState& s = *session_;
  sendWhen(!is_host_ && !s.reroute.isRerouting() && s.epoch && event.session_epoch == *s.epoch,
           ControlPacket::kind_input, &ControlPacket::input, event);
}

void WebRTCPeer::sendCommand(core::MacCommand command) {
  KV_ASSERT_MAIN_THREAD();
  sendWhen(!is_host_ && session_->host_supports_display_control, ControlPacket::kind_command, &ControlPacket::command,
           std::string(core::caseName(command)));
}

void WebRTCPeer::requestDisplay(const core::DisplayRequest& request) {
  KV_ASSERT_MAIN_THREAD();
  sendWhen(!is_host_ && session_->host_supports_display_control && request.isValid(),
           ControlPacket::kind_display_request, &ControlPacket::display_request, request);
}

void WebRTCPeer::sendCursor(const signalling::RemoteCursor& cursor) {
  KV_ASSERT_MAIN_THREAD();
  // An image that encodes past the message limit would end the session as congested; the
  // cursor goes without it instead.
  sendWhen(is_host_ && session_->viewer_supports_cursor && !session_->reroute.isRerouting() && cursor.isValid(),
           ControlPacket::kind_cursor, &ControlPacket::cursor, cursor, /*fit=*/true);
}

void WebRTCPeer::sendGeometry(const core::DisplayGeometry& geometry) {
  KV_ASSERT_MAIN_THREAD();
  SessionState& s = *session_;
  if (!is_host_ || !s.epoch || !s.is_accepted) return;
  s.pending_geometry = geometry;
  if (!s.control.isOpen() || !s.is_connected) return;
  s.pending_geometry.reset();
  sendWhen(true, ControlPacket::kind_geometry, &ControlPacket::geometry, geometry);
}

void WebRTCPeer::sendDisplayState(const core::HostDisplayState& state) {
  KV_ASSERT_MAIN_THREAD();
  sendWhen(is_host_ && session_->viewer_supports_display_control && state.isValid(), ControlPacket::kind_display,
           &ControlPacket::display, state);
}

void WebRTCPeer::sendWallpaper(const Bytes& jpeg) {
  KV_ASSERT_MAIN_THREAD();
  // A wallpaper too large once encoded is skipped; the session goes on.
  sendWhen(is_host_ && session_->viewer_supports_display_control && !jpeg.empty() && jpeg.size() <= wallpaper_max_bytes,
           ControlPacket::kind_wallpaper, &ControlPacket::wallpaper, jpeg, /*fit=*/true);
}

}  // namespace kv::peer
