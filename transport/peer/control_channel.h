#pragma once

// The control data channel of one session as the peer uses it: the channel, the readiness
// exchange and every send.
//
// Readiness: each end sends "ready" once the channel is open and answers the other end's first
// "ready" with one of its own (only the first, so the two cannot bounce it for ever); the
// channel is ready once the other end's "ready" arrived and the channel is open.
//
// Sends are checked against the message limit and the channel's send buffer first: a packet
// that is too large, finds the buffer full or is refused is a failure the caller ends the
// session for, rather than a queue without bound or input dropped silently.
//
// Received packets are checked here (see receive) before the owner's route for their kind runs.
// One per session, on the main loop. The owner binds the channel's handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoding.h"
#include "transport/peer/media_session.h"
#include "transport/signalling/control_packet.h"

namespace kv::peer {

class ControlChannel {
 public:
  enum class SendResult {
    sent,
    not_open,     // nothing sent, nothing wrong: the packet is not needed on a closed channel
    not_encoded,  // the packet cannot be written
    congested,    // too large for a message, the send buffer is full, or the channel refused it
  };

  // Which end takes a kind; a packet of it arriving at the other end is malformed.
  enum class Receiver { host, viewer, either };
  // One kind this end takes: which end takes it, whether the viewer must have shown it handles
  // display control, and what it does. A handler throws for a packet without its payload.
  struct Route {
    std::string_view kind;
    Receiver receiver;
    bool needs_display_control;
    std::function<void(const signalling::ControlPacket&)> handle;
  };

  // Most bytes waiting in the channel's send buffer after a send.
  static constexpr std::uint64_t max_buffered_bytes = 131'072;

  const std::shared_ptr<MediaDataChannel>& channel() const { return channel_; }
  void attach(std::shared_ptr<MediaDataChannel> channel) { channel_ = std::move(channel); }
  // Detaches the channel's handlers and closes it; idempotent.
  void close();

  bool isOpen() const;
  bool isReady() const { return remote_ready_ && isOpen(); }
  // Notes the other end's "ready"; true for the first, which is to be answered.
  bool noteRemoteReady() { return !std::exchange(remote_ready_, true); }

  // The kinds this end (the host's when `is_host`) takes; set once by the owner.
  void setRoutes(bool is_host, std::vector<Route> routes);
  // Checks one received message of session `epoch` and hands it to its kind's route. Throws
  // TransportError for a message over the limit or not decodable, for any kind but "ready"
  // before the session is `connected`, for a kind without a route or meant for the other end,
  // and for one that needs the display control the viewer has not shown (`display_control`).
  // A packet of another epoch is dropped.
  void receive(const Bytes& message, const platform::Uuid& epoch, bool connected, bool display_control);

  SendResult send(const signalling::ControlPacket& packet);
  // This end's "ready" of session `epoch`, naming the features this end has.
  static signalling::ControlPacket ready(const platform::Uuid& epoch);

 private:
  std::shared_ptr<MediaDataChannel> channel_;
  bool remote_ready_ = false;
  bool is_host_ = false;
  std::vector<Route> routes_;
};

}  // namespace kv::peer
