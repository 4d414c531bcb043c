/*
 * Wraps a webrtcbin data channel. wrap takes a reference and connects four signals, each with its
 * own heap-allocated weak holder that GLib deletes when that handler goes. Each callback locks the
 * weak pointer, so a signal that arrives after Shared is gone is dropped. Shared delivers under
 * its mutex and buffers messages until setHandlers installs handlers and flushes them in order.
 * silence stops all delivery, and detach also disconnects the signals. The getters read GObject
 * properties, but readyState and bufferedAmount answer without touching the channel once it is
 * detached.
 */
#include "transport/peer/media/gst_data_channel.h"

#include <utility>

#include "platform/thread_handoff.h"

namespace kv::peer {
namespace {

DataChannelState dataChannelState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return DataChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::closed;
  }
  // A value outside the four known states reads as connecting.
  return DataChannelState::connecting;
}

struct WeakChannel {
  std::weak_ptr<GstDataChannel::Shared> shared;
};

// Passed to g_signal_connect_data as the destroy notify; it runs when its handler is disconnected
// or the channel is finalised.
void freeWeakChannel(gpointer data, GClosure*) { delete static_cast<WeakChannel*>(data); }

void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  platform::takeOver(data);
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) {
    // A null string arrives as an empty message.
    shared->deliverMessage(text != nullptr ? bytesOf(text) : Bytes{});
  }
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  platform::takeOver(data);
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) {
    gsize size = 0;
    // A null GBytes arrives as an empty message.
    const auto* raw = bytes != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    shared->deliverMessage(raw != nullptr ? Bytes(raw, raw + size) : Bytes{});
  }
}

void onChannelState(GObject*, GParamSpec*, gpointer data) {
  platform::takeOver(data);
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) shared->deliverState();
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  if (auto shared = static_cast<WeakChannel*>(data)->shared.lock()) shared->deliverState();
}

}  // namespace

GstDataChannel::Shared::~Shared() {
  if (channel != nullptr) gst_object_unref(channel);
}

void GstDataChannel::Shared::deliverMessage(Bytes message) {
  // on_message runs with this non-recursive mutex held, so it must not call setHandlers, silence
  // or detach on the same Shared.
  std::lock_guard guard(mutex);
  if (detached) return;
  if (!handlers_set) {
    early_messages.push_back(std::move(message));
    return;
  }
  if (handlers.on_message) handlers.on_message(std::move(message));
}

void GstDataChannel::Shared::deliverState() {
  std::lock_guard guard(mutex);
  if (detached || !handlers.on_state_change) return;
  handlers.on_state_change();
}

void GstDataChannel::Shared::connectionClosed() {
  // Only the first call notifies; later calls return at once.
  if (connection_closed.exchange(true)) return;
  deliverState();
}

void GstDataChannel::Shared::silence() {
  std::lock_guard guard(mutex);
  detached = true;
  // Clearing the handlers releases whatever their callbacks captured, even before Shared itself
  // dies.
  handlers = {};
  early_messages.clear();
}

void GstDataChannel::Shared::detach() {
  silence();
  // Each disconnect makes GLib run freeWeakChannel for that handler's holder.
  for (const gulong id : handler_ids) g_signal_handler_disconnect(channel, id);
  handler_ids.clear();
}

std::shared_ptr<GstDataChannel::Shared> GstDataChannel::wrap(GstWebRTCDataChannel* channel) {
  auto shared = std::make_shared<Shared>();
  // The reference taken here is released in ~Shared.
  shared->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  const auto connect = [&](const char* signal, GCallback callback) {
    // Each connection needs its own holder, because GLib frees each one separately through the
    // destroy notify.
    auto* weak = new WeakChannel{shared};
    platform::handOver(weak);
    shared->handler_ids.push_back(
        g_signal_connect_data(channel, signal, callback, weak, freeWeakChannel, GConnectFlags(0)));
  };
  connect("on-message-string", G_CALLBACK(onChannelString));
  connect("on-message-data", G_CALLBACK(onChannelData));
  connect("notify::ready-state", G_CALLBACK(onChannelState));
  // A close the other end began (its stream reset) may reach CLOSED without a notify.
  connect("on-close", G_CALLBACK(onChannelClose));
  return shared;
}

std::string GstDataChannel::label() const {
  gchar* label = nullptr;
  g_object_get(shared_->channel, "label", &label, nullptr);
  // g_object_get hands back a newly allocated copy, freed just below.
  std::string result = label != nullptr ? label : "";
  g_free(label);
  return result;
}

bool GstDataChannel::isOrdered() const {
  gboolean ordered = FALSE;
  g_object_get(shared_->channel, "ordered", &ordered, nullptr);
  return ordered != FALSE;
}

DataChannelState GstDataChannel::readyState() const {
  // Once its session ended the channel is left alone (webrtcbin 1.22.0 may have freed what
  // the channel still points to).
  if (shared_->detached || shared_->connection_closed) return DataChannelState::closed;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(shared_->channel, "ready-state", &state, nullptr);
  return dataChannelState(state);
}

std::uint64_t GstDataChannel::bufferedAmount() const {
  if (shared_->detached) return 0;
  guint64 amount = 0;
  g_object_get(shared_->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

bool GstDataChannel::sendText(const std::string& text) {
  // This also refuses once the channel is detached or its connection has closed, since readyState
  // reports closed then.
  if (readyState() != DataChannelState::open) return false;
  // The library takes a C string: text with a NUL in it would go out cut short.
  if (text.find('\0') != std::string::npos) return false;
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_string_full(shared_->channel, text.c_str(), &error);
  // The error detail is dropped; the caller sees only the boolean.
  if (error != nullptr) g_error_free(error);
  return sent != FALSE;
}

void GstDataChannel::setHandlers(Handlers handlers) {
  std::lock_guard guard(shared_->mutex);
  if (shared_->detached) return;
  shared_->handlers = std::move(handlers);
  shared_->handlers_set = true;
  auto early = std::move(shared_->early_messages);
  // Clearing after the move leaves the buffer in a known empty state. If there is no on_message
  // handler, the buffered messages are discarded.
  shared_->early_messages.clear();
  if (shared_->handlers.on_message) {
    for (auto& message : early) shared_->handlers.on_message(std::move(message));
  }
}

void GstDataChannel::close() {
  const DataChannelState state = readyState();
  // This also skips the call after detach or connectionClosed, since readyState reports closed
  // then.
  if (state == DataChannelState::closing || state == DataChannelState::closed) return;
  gst_webrtc_data_channel_close(shared_->channel);
}

}  // namespace kv::peer
