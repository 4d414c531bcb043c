#pragma once

// The signalling transport one session adopted. Only the adopted transport reports: one that
// was replaced, dropped or closed is silent from then on, and so is every one once the link is
// gone. A send goes on the adopted transport or, while there is none, on a fallback (the
// re-route relay room). One per session, on the main loop; the owner may end the session, and
// the link with it, from inside any hook.

#include <functional>
#include <memory>
#include <utility>

#include "platform/bytes.h"
#include "platform/liveness.h"
#include "transport/signalling/signaling_transport.h"

namespace kv::peer {

class SignallingLink {
 public:
  struct Hooks {
    std::function<void()> ready;                // the adopted transport is ready
    std::function<void(const Bytes&)> message;  // a frame arrived on it
    std::function<void()> failure;              // it failed
  };

  explicit SignallingLink(Hooks hooks) : hooks_(std::move(hooks)) {}
  SignallingLink(const SignallingLink&) = delete;
  SignallingLink& operator=(const SignallingLink&) = delete;
  ~SignallingLink() { close(); }

  // Adopts `transport` (a relay room when `is_relay`), closing a different one adopted before.
  void adopt(const std::shared_ptr<signalling::SignalingTransport>& transport, bool is_relay);
  // Lets the adopted transport go without closing it (it failed); it stays silent.
  void drop() { transport_ = nullptr; }
  // Closes the adopted transport; idempotent.
  void close();

  const std::shared_ptr<signalling::SignalingTransport>& transport() const { return transport_; }
  // The transport adopted last is a relay room.
  bool isRelay() const { return is_relay_; }
  // Sends `payload` on the adopted transport, else on `fallback`; throws TransportError
  // (unavailable) with neither.
  void send(const Bytes& payload, const std::shared_ptr<signalling::SignalingTransport>& fallback) const;

 private:
  Hooks hooks_;
  std::shared_ptr<signalling::SignalingTransport> transport_;
  bool is_relay_ = false;
  platform::Liveness alive_;
};

}  // namespace kv::peer
