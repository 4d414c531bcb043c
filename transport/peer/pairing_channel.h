#pragma once

// The pairing channel of one session: the handshake that proves each end to the other (both
// hold the invitation's token, the host holds the invitation's identity key), then the secure
// channel that seals every signal after it, and the wire messages that carry both.
//
// Host:   begin() → hostHello() → send; acceptClientHello(the viewer's answer) → verified.
// Viewer: begin() → answerHostHello(the host's hello, the invitation's key) → send → verified.
// Then either end: seal() a signal for the wire, read() what arrives.
//
// It keeps state and reads and writes messages; sending them and deciding what they mean are
// the owner's. Every refusal throws TransportError (authentication, or malformed for a message
// of no known kind); a refused step changes nothing. One per session, on the main loop.

#include <functional>
#include <optional>
#include <string>

#include "core/pairing_invitation.h"
#include "platform/bytes.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/pairing_handshake.h"
#include "transport/signalling/secure_signaling.h"
#include "transport/signalling/signal_packet.h"
#include "transport/signalling/wire_message.h"

namespace kv::peer {

class PairingChannel {
 public:
  // One received wire message: a hello (signal empty), or a sealed signal, opened.
  struct Received {
    signalling::WireMessage message;
    std::optional<signalling::SignalPacket> signal;
  };

  // Keeps this device's identity key for the handshakes to come; returns its public key.
  Bytes keepIdentity(signalling::Ed25519PrivateKey identity);
  bool hasIdentity() const { return identity_.has_value(); }
  // Starts a handshake with the kept identity key for one connection attempt, replacing an
  // unfinished one; throws TransportError (authentication) without a key.
  void begin(const Bytes& token, const std::string& device_name);
  // Drops the handshake (the attempt ended); the secure channel, once open, stays.
  void forgetHandshake() { handshake_.reset(); }
  // The viewer is approved: the handshake and the identity key go; the secure channel stays.
  void settle() {
    handshake_.reset();
    identity_.reset();
  }

  bool hasHandshake() const { return handshake_.has_value(); }
  // A hello of the other end passed every check.
  bool isVerified() const { return verified_; }
  // Signals can be sealed and opened.
  bool isSecure() const { return secure_.has_value(); }
  const std::optional<signalling::SecureSignaling>& secureChannel() const { return secure_; }
  // The name the other end's verified hello carried.
  const std::optional<std::string>& peerName() const { return peer_name_; }

  // Host: the hello that opens the exchange.
  Bytes hostHello();
  // Host: checks the viewer's answer to our hello and opens the secure channel.
  void acceptClientHello(const signalling::WireMessage& message);
  // Viewer: checks the host's hello against the invitation's identity key, opens the secure
  // channel and returns the answer to send.
  Bytes answerHostHello(const signalling::WireMessage& message, const Bytes& host_identity);
  // The identity key `invitation` names for its host; throws unless it is a valid key.
  static Bytes hostIdentityOf(const core::PairingInvitation& invitation);

  // Seals `packet` and hands the wire bytes to `send`. Only a message that went out uses up
  // its sequence number: when `send` throws, the other end still expects this number next.
  void seal(const signalling::SignalPacket& packet, const std::function<void(const Bytes&)>& send);
  // Decodes one wire message and opens a sealed signal.
  Received read(const Bytes& frame);

  static Bytes encode(const signalling::WireMessage& message);

 private:
  std::optional<signalling::Ed25519PrivateKey> identity_;
  std::optional<signalling::PairingHandshake> handshake_;
  std::optional<signalling::SecureSignaling> secure_;
  bool verified_ = false;
  std::optional<std::string> peer_name_;
};

}  // namespace kv::peer
