#pragma once

// A signalling connection as the peer sees it: the local TCP connection or the relay room.
// Both carry opaque payloads (one wire message each), in order, whole.
//
// Contract for every implementation, all on the main thread:
// - on_ready comes once, before any on_message;
// - on_message comes once per received payload;
// - on_failure comes at most once, when the transport fails by itself, and never because of
//   close(); after it, or after close(), no callback comes again (all three are dropped);
// - send() only queues: it throws TransportError (congested) on any refusal and leaves the
//   transport as it was; a failure found later is reported through on_failure;
// - close() is idempotent and silent;
// - closedByFarEnd() says, once on_failure came, whether the other end closed the connection.
// Owners hold transports by shared_ptr; a callback may drop the owner's reference safely.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace kv::signalling {

// One STUN or TURN server for the media connection.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

class SignalingTransport {
 public:
  virtual ~SignalingTransport() = default;

  std::function<void(const Bytes&)> on_message;
  std::function<void()> on_ready;
  std::function<void()> on_failure;

  // Servers that came with the transport; empty for the local connection.
  virtual const std::vector<IceServer>& ice_servers() const = 0;
  virtual void send(const Bytes& payload) = 0;
  virtual void close() = 0;

  // The failure reported was the other end closing the connection: an end of stream on the
  // local connection; on a relay room, the service ending the room, as it does when the other
  // member leaves. False for a connection that broke or went silent on this side's network.
  bool closedByFarEnd() const { return closed_by_far_end_; }

 protected:
  bool closed_by_far_end_ = false;
};

}  // namespace kv::signalling
