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
namespace {

using signalling::ControlPacket;
using signalling::hasFeature;
using signalling::SignalPacket;
using signalling::TransportError;
using Receiver = ControlChannel::Receiver;

// A route that hands the packet's `field`, which must be there and valid, to `handler`.
template <typename T>
std::function<void(const ControlPacket&)> validThen(std::optional<T> ControlPacket::*field,
                                                    const std::function<void(const T&)>& handler) {
  return [field, &handler](const ControlPacket& packet) {
    if (!(packet.*field) || !(packet.*field)->isValid()) throw TransportError::malformed();
    if (const auto handle = handler) handle(*(packet.*field));
  };
}

}  // namespace

void ControlChannel::bind(std::shared_ptr<MediaDataChannel> channel, const platform::Uuid& epoch) {
  attach(std::move(channel));
  epoch_ = epoch;
  mailbox_ = signalling::ControlMailbox::create(*loop_);
  mailbox_->reset(
      channel_.get(), alive_.whileAlive([this](const Bytes& message) {
        // What was wrong is not shown: the sender may be hostile, and the line is the same.
        const auto step = [&] { receive(message, *epoch_, connected_, viewer_display_control_); };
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

void ControlChannel::adopt(const std::shared_ptr<MediaDataChannel>& channel, const platform::Uuid& epoch) {
  if (channel_ || channel->label() != label || !channel->isOrdered()) return channel->close();
  bind(channel, epoch);
  stateChanged();  // it may have opened before it reached us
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

void ControlChannel::setSessionRoutes(bool is_host, const ControlEvents& events) {
  setRoutes(is_host, {
      {ControlPacket::kind_ready, Receiver::either, false, [this](const ControlPacket& packet) { receiveReady(packet); }},
      {ControlPacket::kind_input, Receiver::either, false,
       [this, &events](const ControlPacket& packet) {
         // Input reaching a viewer, of another epoch, stale or repeated is dropped rather than refused.
         if (!is_host_ || !packet.input || packet.input->session_epoch != *epoch_) return;
         if (last_input_sequence_ && *last_input_sequence_ >= packet.input->sequence) return;
         last_input_sequence_ = packet.input->sequence;
         if (const auto handler = events.on_input) handler(*packet.input);
       }},
      {ControlPacket::kind_geometry, Receiver::viewer, false, validThen(&ControlPacket::geometry, events.on_geometry)},
      {ControlPacket::kind_profile, Receiver::host, false,
       [this, &events](const ControlPacket& packet) {
         if (!packet.profile || !packet.profile->isSupported()) throw TransportError::malformed();
         hooks_.profile(*packet.profile);
         if (hasFeature(packet.features, signalling::cursor_feature)) viewer_cursor_ = true;
         if (hasFeature(packet.features, signalling::display_control_feature) && !viewer_display_control_) {
           viewer_display_control_ = true;
           if (const auto handler = events.on_viewer_display_control) handler();
         }
       }},
      {ControlPacket::kind_display, Receiver::viewer, false,
       [this, &events](const ControlPacket& packet) {
         if (!packet.display || !packet.display->isValid()) throw TransportError::malformed();
         host_display_control_ = true;
         if (const auto handler = events.on_display_state) handler(*packet.display);
       }},
      {ControlPacket::kind_wallpaper, Receiver::viewer, false,
       [&events](const ControlPacket& packet) {
         if (!packet.wallpaper || packet.wallpaper->empty() || packet.wallpaper->size() > wallpaper_max_bytes) {
           throw TransportError::malformed();
         }
         if (const auto handler = events.on_wallpaper) handler(*packet.wallpaper);
       }},
      {ControlPacket::kind_command, Receiver::host, true,
       [&events](const ControlPacket& packet) {
         // A command this host does not know is skipped: newer viewers may know more of them.
         const auto command = packet.command ? core::caseNamed<core::MacCommand>(*packet.command) : std::nullopt;
         if (const auto handler = events.on_command; command && handler) handler(*command);
       }},
      {ControlPacket::kind_display_request, Receiver::host, true,
       validThen(&ControlPacket::display_request, events.on_display_request)},
      {ControlPacket::kind_cursor, Receiver::viewer, false, validThen(&ControlPacket::cursor, events.on_cursor)},
      {ControlPacket::kind_signal, Receiver::either, false,
       [this](const ControlPacket& packet) {
         // Only what a re-route needs travels here.
         const std::string kind = packet.signal ? packet.signal->kind : std::string();
         const bool carried = kind == SignalPacket::kind_restart || kind == SignalPacket::kind_offer ||
                              kind == SignalPacket::kind_answer || kind == SignalPacket::kind_ice;
         if (!peer_supports_reroute_ || !carried) throw TransportError::malformed();
         hooks_.signal(*packet.signal);
       }},
  });
}

void ControlChannel::sendInput(const core::InputEvent& event, bool rerouting) {
  if (is_host_ || rerouting || !epoch_ || event.session_epoch != *epoch_) return;
  sendWhenConnected({.kind = ControlPacket::kind_input, .input = event});
}

void ControlChannel::sendCommand(core::MacCommand command) {
  if (is_host_ || !host_display_control_) return;
  sendWhenConnected({.kind = ControlPacket::kind_command, .command = std::string(core::caseName(command))});
}

void ControlChannel::requestDisplay(const core::DisplayRequest& request) {
  if (is_host_ || !host_display_control_ || !request.isValid()) return;
  sendWhenConnected({.kind = ControlPacket::kind_display_request, .display_request = request});
}

void ControlChannel::sendCursor(const signalling::RemoteCursor& cursor, bool rerouting) {
  if (!is_host_ || !viewer_cursor_ || rerouting || !cursor.isValid()) return;
  sendWhenConnected({.kind = ControlPacket::kind_cursor, .cursor = cursor}, /*fit=*/true);
}

void ControlChannel::sendDisplayState(const core::HostDisplayState& state) {
  if (!is_host_ || !viewer_display_control_ || !state.isValid()) return;
  sendWhenConnected({.kind = ControlPacket::kind_display, .display = state});
}

void ControlChannel::sendWallpaper(const Bytes& jpeg) {
  if (!is_host_ || !viewer_display_control_ || jpeg.empty() || jpeg.size() > wallpaper_max_bytes) return;
  sendWhenConnected({.kind = ControlPacket::kind_wallpaper, .wallpaper = jpeg}, /*fit=*/true);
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
