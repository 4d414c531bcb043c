#pragma once

// The other end of a pairing played by the test itself, with the real handshake and envelopes,
// so a test can send exactly the frames it wants: out of order, repeated, tampered.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pairing_invitation.h"
#include "platform/encoding.h"
#include "transport/peer/fake_signalling_network.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/pairing_handshake.h"
#include "transport/signalling/secure_signaling.h"
#include "transport/signalling/signal_packet.h"
#include "transport/signalling/wire_message.h"

namespace kv::peer {

struct ScriptedEnd {
  ScriptedEnd() = default;
  ScriptedEnd(const ScriptedEnd&) = delete;
  ScriptedEnd& operator=(const ScriptedEnd&) = delete;

  std::shared_ptr<FakeTransport> transport;
  PendingTransport pending;
  signalling::Ed25519PrivateKey identity = signalling::Ed25519PrivateKey::generate();
  std::optional<signalling::PairingHandshake> handshake;
  std::optional<signalling::SecureSignaling> channel;
  std::vector<Bytes> received;
  int failures = 0;

  static Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
  static std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  // A viewer on the local network towards `invitation`'s port.
  static std::unique_ptr<ScriptedEnd> viewerOverLan(FakeSignallingNetwork& network,
                                                    const core::PairingInvitation& invitation) {
    auto end = std::make_unique<ScriptedEnd>();
    end->openLan(network, invitation);
    return end;
  }

  // A relay end ("client" or "host") in `invitation`'s room.
  static std::unique_ptr<ScriptedEnd> inRelayRoom(FakeSignallingNetwork& network, const core::PairingInvitation& invitation,
                                                  const std::string& role) {
    auto end = std::make_unique<ScriptedEnd>();
    end->openRelay(network, invitation, role);
    return end;
  }

  void openLan(FakeSignallingNetwork& network, const core::PairingInvitation& invitation) {
    pending = network.connectLocal(invitation.host, invitation.port);
    adopt(invitation);
  }
  void openRelay(FakeSignallingNetwork& network, const core::PairingInvitation& invitation, const std::string& role) {
    pending = network.joinRelay(*core::invitationTokenBytes(invitation.token), role);
    adopt(invitation);
  }
  // An invitation naming this end as the host.
  core::PairingInvitation invitationAsHost(Date now, std::uint16_t port = 40'999) const {
    return core::PairingInvitation::create("127.0.0.1", port, platform::base64Encode(identity.publicKey().raw()), now, 120);
  }

  void adopt(const core::PairingInvitation& invitation) {
    transport = std::static_pointer_cast<FakeTransport>(pending.transport);
    handshake.emplace(identity, *core::invitationTokenBytes(invitation.token), "Scripted");
    transport->on_message = [this](const Bytes& frame) { received.push_back(frame); };
    transport->on_failure = [this] { ++failures; };
  }
  void start() { pending.start(); }

  signalling::WireMessage message(std::size_t index) const {
    return signalling::decodeWireMessage(textOf(received.at(index)));
  }

  // Viewer: answers the host hello at `index` and keeps the channel. Returns the client hello.
  signalling::SignedHello answerHostHello(const core::PairingInvitation& invitation, std::size_t index = 0) {
    const auto host_hello = *message(index).hello;
    const Bytes host_key = *platform::base64Decode(invitation.host_public_key);
    const auto answer = handshake->answerHostHello(host_hello, host_key);
    channel = handshake->deriveSecureSignaling(host_hello.hello.ephemeral, host_hello.hello, answer.hello, false);
    return answer;
  }
  // Host: sends its hello.
  void sendHostHello() { sendHello("hostHello", handshake->makeHostHello()); }
  // Host: accepts the client hello at `index` and keeps the channel.
  void acceptClientHello(std::size_t index) { channel = handshake->acceptClientHello(*message(index).hello); }

  void sendHello(const char* kind, const signalling::SignedHello& hello) {
    transport->send(bytesOf(signalling::encodeWireMessage(signalling::WireMessage{kind, hello, std::nullopt})));
  }
  void sendSealed(const signalling::SignalPacket& packet) {
    const auto envelope = channel->seal(bytesOf(signalling::encodeSignalPacket(packet)));
    transport->send(bytesOf(signalling::encodeWireMessage(signalling::WireMessage{"secure", std::nullopt, envelope})));
  }
  // Opens every sealed frame received from `from` on, in order.
  std::vector<signalling::SignalPacket> openFrom(std::size_t from) {
    std::vector<signalling::SignalPacket> packets;
    for (std::size_t i = from; i < received.size(); ++i) {
      const auto m = message(i);
      if (m.kind != "secure") continue;
      packets.push_back(signalling::decodeSignalPacket(textOf(channel->open(*m.envelope))));
    }
    return packets;
  }
};

}  // namespace kv::peer
