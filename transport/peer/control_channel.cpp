#include "transport/peer/control_channel.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/signalling/feature_names.h"

namespace kv::peer {

using signalling::ControlPacket;

void ControlChannel::close() {
  if (const auto channel = std::exchange(channel_, nullptr)) {
    channel->setHandlers({});
    channel->close();
  }
}

bool ControlChannel::isOpen() const { return channel_ && channel_->readyState() == DataChannelState::open; }

ControlChannel::SendResult ControlChannel::send(const ControlPacket& packet) {
  if (!isOpen()) return SendResult::not_open;
  std::string text;
  try {
    text = signalling::encodeControlPacket(packet);
  } catch (...) {
    platform::logWarning("peer", "control packet not encoded: {}", platform::currentExceptionText());
    return SendResult::not_encoded;
  }
  const bool fits =
      text.size() <= control_message_max_bytes && channel_->bufferedAmount() + text.size() <= max_buffered_bytes;
  return fits && channel_->sendText(text) ? SendResult::sent : SendResult::congested;
}

ControlChannel::SendResult ControlChannel::sendReady(const platform::Uuid& epoch) {
  ControlPacket ready;
  ready.kind = ControlPacket::kind_ready;
  ready.epoch = epoch;
  ready.features = std::vector<std::string>{signalling::reroute_feature};
  return send(ready);
}

}  // namespace kv::peer
