#include "transport/peer/control_channel.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/log.h"
#include "transport/peer/control_packet_fit.h"
#include "transport/peer/status_lines.h"
#include "transport/signalling/feature_names.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {

using signalling::ControlPacket;
using signalling::TransportError;

void ControlChannel::bind(std::shared_ptr<MediaDataChannel> channel, const platform::Uuid& epoch) {
  attach(std::move(channel));
  epoch_ = epoch;
  mailbox_ = signalling::ControlMailbox::create(*loop_);
  mailbox_->reset(
      channel_.get(), alive_.whileAlive([this](const Bytes& message) {
        // What was wrong is not shown: the sender may be hostile, and the line is the same.
        const auto step = [&] { receive(message, *epoch_, connected_, hooks_.display_control()); };
        if (!platform::succeedsOrLogs("peer", "control message refused", step)) hooks_.fail(status::invalid_control_message);
      }),
      alive_.whileAlive([this] { hooks_.fail(status::control_overloaded); }));

  // The media thread only hands messages over; everything else happens on the main loop.
  MediaDataChannel::Handlers handlers;
  handlers.on_message = [mailbox = std::weak_ptr(mailbox_), source = channel_.get()](Bytes message) {
    if (const auto inbox = mailbox.lock()) inbox->push(std::move(message), source);
  };
  handlers.on_state_change = [post = hooks_.post, changed = alive_.whileAlive([this] { stateChanged(); })] {
    post(changed);
  };
  channel_->setHandlers(std::move(handlers));
}

void ControlChannel::stateChanged() {
  if (!channel_) return;
  switch (channel_->readyState()) {
    case DataChannelState::open:
      if (deliver(ready(*epoch_))) markReady();
      break;
    case DataChannelState::closed:
      hooks_.fail(status::control_closed);
      break;
    case DataChannelState::connecting:
    case DataChannelState::closing:
      break;
  }
}

void ControlChannel::receiveReady(const ControlPacket& packet) {
  if (signalling::hasFeature(packet.features, signalling::reroute_feature)) peer_supports_reroute_ = true;
  if (noteRemoteReady() && !deliver(ready(*epoch_))) return;
  markReady();
}

void ControlChannel::markReady() {
  if (connected_ || !isReady()) return;
  connected_ = true;
  hooks_.connected();
}

bool ControlChannel::deliver(const ControlPacket& packet) {
  const auto result = send(packet);
  if (result == SendResult::not_encoded) hooks_.fail(status::control_not_encoded);
  if (result == SendResult::congested) hooks_.fail(status::control_congested);
  return result == SendResult::sent || result == SendResult::not_open;
}

void ControlChannel::sendWhenConnected(ControlPacket packet, bool fit) {
  if (!connected_ || !epoch_) return;
  packet.epoch = *epoch_;
  if (const auto fitted = fit ? fitToControlMessageLimit(std::move(packet)) : std::optional(std::move(packet))) {
    deliver(*fitted);
  }
}

void ControlChannel::close() {
  if (const auto mailbox = std::exchange(mailbox_, nullptr)) mailbox->reset(nullptr, nullptr, nullptr);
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
  const auto encode = [&] { text = signalling::encodeControlPacket(packet); };
  if (!platform::succeedsOrLogs("peer", "control packet not encoded", encode)) return SendResult::not_encoded;
  const bool fits =
      text.size() <= control_message_max_bytes && channel_->bufferedAmount() + text.size() <= max_buffered_bytes;
  return fits && channel_->sendText(text) ? SendResult::sent : SendResult::congested;
}

ControlPacket ControlChannel::ready(const platform::Uuid& epoch) {
  return {.kind = ControlPacket::kind_ready, .epoch = epoch,
          .features = std::vector<std::string>{signalling::reroute_feature}};
}

}  // namespace kv::peer
