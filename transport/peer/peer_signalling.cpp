// The signalling session: adopting a transport, the host's half of the hello exchange, every
// received frame, transport failure, and the owner's approval or refusal.

#include <utility>

#include "platform/log.h"
#include "platform/main_thread.h"
#include "transport/peer/status_lines.h"
#include "transport/peer/webrtc_peer.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::SignalPacket;
using signalling::SignalingTransport;
using signalling::TransportError;
using signalling::WireMessage;

constexpr double kAdoptedTimeout = 15;
constexpr double kAcceptedTimeout = 15;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

bool WebRTCPeer::adoptLocalConnection(const PendingTransport& connection, const core::PairingInvitation& invitation) {
  return adopt(connection.transport, invitation, /*is_relay=*/false);
}

bool WebRTCPeer::adoptRelayConnection(const PendingTransport& relay, const core::PairingInvitation& invitation) {
  return adopt(relay.transport, invitation, /*is_relay=*/true);
}

bool WebRTCPeer::adopt(const std::shared_ptr<SignalingTransport>& transport, const core::PairingInvitation& invitation,
                       bool is_relay) {
  const auto token = core::invitationTokenBytes(invitation.token);
  if (!identity_ || !token) {
    transport->close();
    disconnect();
    emitState(status::invalid_invitation);
    return false;
  }
  if (signaling_ && signaling_ != transport) {
    // Its callbacks go with its close; a late one would find it is no longer current anyway.
    std::exchange(signaling_, nullptr)->close();
  }
  handshake_.emplace(*identity_, *token, services_.device_name ? services_.device_name() : std::string());

  const std::weak_ptr<SignalingTransport> weak_transport = transport;
  const auto guard = [weak = weak_from_this(), weak_transport, generation = generation_](auto&& work) {
    const auto self = weak.lock();
    const auto current = weak_transport.lock();
    if (!self || !current || self->generation_ != generation || self->signaling_ != current) return;
    work(*self, current);
  };
  transport->on_ready = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>& t) { self.signalingDidBecomeReady(t); });
  };
  transport->on_message = [guard](const Bytes& frame) {
    guard([&frame](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>& t) {
      self.signalingDidReceive(frame, t);
    });
  };
  transport->on_failure = [guard] {
    guard([](WebRTCPeer& self, const std::shared_ptr<SignalingTransport>& t) { self.signalingDidFail(t); });
  };

  signaling_ = transport;
  ice_servers_ = is_relay ? transport->ice_servers() : std::vector<signalling::IceServer>{};
  is_relay_signaling_ = is_relay;
  armConnectionTimeout(kAdoptedTimeout);
  return true;
}

void WebRTCPeer::relayRoomDidJoin(const std::shared_ptr<SignalingTransport>& relay) {
  if (pending_relay_ != relay) return;
  pending_relay_ = nullptr;
  if (!handshake_verified_ && !is_accepted_ && pairing_invitation_ && invitationIsLive(*pairing_invitation_)) {
    const core::PairingInvitation invitation = *pairing_invitation_;
    // A local connection still in its hello exchange is closed and replaced.
    if (!adopt(relay, invitation, /*is_relay=*/true)) return;
    sendHostHello();
  } else {
    relay->close();
  }
}

void WebRTCPeer::signalingDidBecomeReady(const std::shared_ptr<SignalingTransport>& transport) {
  ice_servers_ = transport->ice_servers();
  if (is_host_) sendHostHello();
}

void WebRTCPeer::sendHostHello() {
  try {
    if (!handshake_) throw TransportError::authentication();
    signalling::PairingHandshake updated = *handshake_;
    WireMessage message{WireMessage::kind_host_hello, updated.makeHostHello(), std::nullopt};
    handshake_ = std::move(updated);
    sendWireMessage(message);
  } catch (...) {
    platform::logWarning("peer", "host hello not sent: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::pairing_authentication_failed);
  }
}

void WebRTCPeer::sendWireMessage(const WireMessage& message) {
  const Bytes payload = bytesOf(signalling::encodeWireMessage(message));
  if (signaling_) {
    signaling_->send(payload);
  } else if (reroute_relay_ && reroute_relay_ready_) {
    reroute_relay_->send(payload);
  } else {
    throw TransportError::unavailable();
  }
}

void WebRTCPeer::signalingDidReceive(const Bytes& frame, const std::shared_ptr<SignalingTransport>&) {
  try {
    handleWireMessage(frame);
  } catch (...) {
    platform::logWarning("peer", "signalling frame refused: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::signaling_authentication_failed);
  }
}

void WebRTCPeer::handleWireMessage(const Bytes& frame) {
  const WireMessage message =
      signalling::decodeWireMessage(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (message.kind == WireMessage::kind_host_hello) {
    handleHostHello(message);
  } else if (message.kind == WireMessage::kind_client_hello) {
    handleClientHello(message);
  } else if (message.kind == WireMessage::kind_secure) {
    if (!message.envelope || !secure_channel_) throw TransportError::authentication();
    signalling::SecureSignaling channel = *secure_channel_;
    const Bytes plaintext = channel.open(*message.envelope);
    secure_channel_ = channel;
    handleSignal(
        signalling::decodeSignalPacket(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size())));
  } else {
    throw TransportError::malformed();
  }
}

void WebRTCPeer::handleClientHello(const WireMessage& message) {
  if (!is_host_ || handshake_verified_ || !message.hello || !pairing_invitation_ || !handshake_) {
    throw TransportError::authentication();
  }
  pairing_invitation_->validate(loop().now());
  if (!handshake_->host_hello() || handshake_->client_hello()) throw TransportError::authentication();

  signalling::PairingHandshake updated = *handshake_;
  signalling::SecureSignaling channel = updated.acceptClientHello(*message.hello);
  secure_channel_ = channel;
  handshake_ = std::move(updated);
  handshake_verified_ = true;
  peer_name_ = message.hello->hello.name;
  relay_rejoin_task_.cancel();
  relay_failures_ = 0;
  armConnectionTimeout(secondsLeft(*pairing_invitation_, /*at_most_120=*/true));

  const Uuid generation = generation_;
  if (const auto handler = on_pairing_request) {
    handler(signalling::PairingRequest{message.hello->hello.name, message.hello->hello.identity});
  }
  // The owner may answer from inside the request (a trusted viewer, an open auto-approval
  // window); the prompt is shown only while the answer is still outstanding.
  if (generation_ == generation && !is_accepted_) emitState(status::approve_peer);
}

void WebRTCPeer::signalingDidFail(const std::shared_ptr<SignalingTransport>& transport) {
  if (is_connected_) {
    // Media and control carry on without signalling.
    signaling_ = nullptr;
    return;
  }
  const bool was_relay = is_relay_signaling_;
  if (!handshake_verified_) {
    if (is_host_) {
      if (!is_accepted_ && pairing_invitation_ && invitationIsLive(*pairing_invitation_)) {
        // Back to waiting with the same invitation.
        signaling_ = nullptr;
        handshake_.reset();
        scheduleRelayRejoin();
        armConnectionTimeout(secondsLeft(*pairing_invitation_, /*at_most_120=*/false));
        return;
      }
    } else if (!was_relay && remote_invitation_) {
      const core::PairingInvitation invitation = *remote_invitation_;
      connectThroughRelay(invitation);
      return;
    }
  }
  (void)transport;
  disconnect();
  emitState(was_relay ? status::relay_connection_closed : status::local_connection_closed);
}

void WebRTCPeer::acceptPeer() {
  KV_ASSERT_MAIN_THREAD();
  if (!is_host_ || !handshake_verified_ || is_accepted_ || !secure_channel_ || !pairing_invitation_ ||
      !invitationIsLive(*pairing_invitation_)) {
    return;
  }
  is_accepted_ = true;
  session_token_ = core::invitationTokenBytes(pairing_invitation_->token);
  pairing_invitation_.reset();
  if (const auto listener = std::move(listener_)) listener->cancel();
  if (const auto relay = std::exchange(pending_relay_, nullptr)) relay->close();
  relay_rejoin_task_.cancel();
  session_epoch_ = Uuid::random();

  SignalPacket authorized;
  authorized.kind = SignalPacket::kind_authorized;
  authorized.epoch = session_epoch_;
  authorized.network = local_network_;
  authorized.features = std::vector<std::string>{signalling::network_feature};
  try {
    sendSignal(authorized);
  } catch (...) {
    platform::logWarning("peer", "approval not sent: {}", platform::currentExceptionText());
    disconnect();
    emitState(status::authorize_failed);
    return;
  }
  did_send_network_ = local_network_.has_value();
  handshake_.reset();
  identity_.reset();
  armConnectionTimeout(kAcceptedTimeout);
  emitState(status::peer_approved);
}

void WebRTCPeer::rejectPeer() {
  KV_ASSERT_MAIN_THREAD();
  if (secure_channel_) {
    SignalPacket rejected;
    rejected.kind = SignalPacket::kind_rejected;
    try {
      sendSignal(rejected);
    } catch (...) {
      platform::logWarning("peer", "refusal not sent: {}", platform::currentExceptionText());
      // The teardown and the status line follow regardless.
    }
  }
  disconnect();
  emitState(status::pairing_declined);
}

}  // namespace kv::peer
