#pragma once

// Where the peer's signalling transports come from: the host's local listener, the viewer's
// outgoing local connection and the relay rooms of both. Everything here lives on the main
// thread, and every callback arrives there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "transport/signalling/signaling_transport.h"

namespace kv::peer {

// A transport made but not started: the owner installs its callbacks first, then calls start
// once. A transport that is refused is closed without being started.
struct PendingTransport {
  std::shared_ptr<signalling::SignalingTransport> transport;
  std::function<void()> start;
};

// The host's TCP listener on the local network.
//
// Contract: on_state and on_connection come from the main loop, never from inside start(); the
// first "ready" comes once the port can be read. After cancel() nothing is reported again, and
// cancel() itself reports nothing. A listener may report "waiting" and "ready" again later
// (its network came back).
class SignallingListener {
 public:
  enum class State { setup, waiting, ready, failed, cancelled };

  virtual ~SignallingListener() = default;

  // One accepted connection, not started yet.
  std::function<void(PendingTransport)> on_connection;
  std::function<void(State)> on_state;

  // The port it listens on; nothing before it is ready or after it stopped.
  virtual std::optional<std::uint16_t> port() const = 0;
  virtual void start() = 0;
  // Stops listening and drops both handlers; idempotent.
  virtual void cancel() = 0;
};

class SignallingNetwork {
 public:
  virtual ~SignallingNetwork() = default;

  // A listener on any free port. Throws TransportError (unavailable) when none can be made.
  virtual std::unique_ptr<SignallingListener> makeListener() = 0;
  // The viewer's connection to an invitation's host and port.
  virtual PendingTransport connectLocal(const std::string& host, std::uint16_t port) = 0;
  // One end of the relay room of a 32-byte key; `role` is "host" or "client".
  virtual PendingTransport joinRelay(const Bytes& room_key, const std::string& role) = 0;
};

}  // namespace kv::peer
