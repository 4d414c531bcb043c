/*
 * Holds the one signalling transport a session adopted: adopt installs callbacks that report
 * through the hooks only while that transport is still the adopted one and the link is alive. send
 * prefers the adopted transport and otherwise uses the caller's fallback.
 */
#include "transport/peer/signalling_link.h"

#include "transport/signalling/transport_error.h"

namespace kv::peer {

using signalling::SignalingTransport;

void SignallingLink::adopt(const std::shared_ptr<SignalingTransport>& transport, bool is_relay) {
  // Its callbacks go with its close; a late one would find it is no longer current anyway.
  if (transport_ && transport_ != transport) std::exchange(transport_, nullptr)->close();
  // The weak pointer keeps the closures from holding the transport alive, and the identity check
  // silences a transport that has been replaced.
  const auto current = [this, weak = std::weak_ptr(transport)] { return transport_ && transport_ == weak.lock(); };
  transport->on_ready = alive_.whileAlive([this, current] { if (current()) hooks_.ready(); });
  transport->on_message = alive_.whileAlive([this, current](const Bytes& frame) { if (current()) hooks_.message(frame); });
  transport->on_failure = alive_.whileAlive([this, current] { if (current()) hooks_.failure(); });
  // Adopting the same transport again only reinstalls its callbacks and updates is_relay_; it is
  // not closed.
  transport_ = transport;
  is_relay_ = is_relay;
}

void SignallingLink::close() {
  if (const auto open = std::exchange(transport_, nullptr)) open->close();
}

void SignallingLink::send(const Bytes& payload, const std::shared_ptr<SignalingTransport>& fallback) const {
  if (transport_) return transport_->send(payload);
  if (fallback) return fallback->send(payload);
  // With neither an adopted transport nor a fallback, the send throws instead of dropping the
  // payload.
  throw signalling::TransportError::unavailable();
}

}  // namespace kv::peer
