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
// One per session, on the main loop. Receiving is the owner's: it binds the channel's handlers.

#include <cstdint>
#include <memory>
#include <utility>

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

  SendResult send(const signalling::ControlPacket& packet);
  // This end's "ready" of session `epoch`, naming the features this end has.
  SendResult sendReady(const platform::Uuid& epoch);

 private:
  std::shared_ptr<MediaDataChannel> channel_;
  bool remote_ready_ = false;
};

}  // namespace kv::peer
