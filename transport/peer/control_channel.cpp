#include "transport/peer/control_channel.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/log.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {

using signalling::ControlPacket;
using signalling::TransportError;

void ControlChannel::close() {
  if (const auto channel = std::exchange(channel_, nullptr)) {
    channel->setHandlers({});
    channel->close();
  }
}

bool ControlChannel::isOpen() const { return channel_ && channel_->readyState() == DataChannelState::open; }

void ControlChannel::setRoutes(bool is_host, std::vector<Route> routes) {
  is_host_ = is_host;
  routes_ = std::move(routes);
}

void ControlChannel::receive(const Bytes& message, const platform::Uuid& epoch, bool connected, bool display_control) {
  if (message.size() > control_message_max_bytes) throw TransportError::authentication();
  const ControlPacket received =
      signalling::decodeControlPacket(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (received.epoch != epoch) return;  // another session's packet
  if (!connected && received.kind != ControlPacket::kind_ready) throw TransportError::authentication();
  const auto route =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.kind == received.kind; });
  if (route == routes_.end()) throw TransportError::malformed();
  const bool wrong_end =
      (route->receiver == Receiver::host && !is_host_) || (route->receiver == Receiver::viewer && is_host_);
  if (wrong_end || (route->needs_display_control && !display_control)) throw TransportError::malformed();
  // A copy: the handler may end the session, and this channel with it.
  const auto handle = route->handle;
  handle(received);
}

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

ControlPacket ControlChannel::ready(const platform::Uuid& epoch) {
  ControlPacket ready;
  ready.kind = ControlPacket::kind_ready;
  ready.epoch = epoch;
  ready.features = std::vector<std::string>{signalling::reroute_feature};
  return ready;
}

}  // namespace kv::peer
