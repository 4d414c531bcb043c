/*
 * Simulates the signalling network in memory on a run loop. FakeSignallingNetwork makes listeners,
 * pairs a viewer's local connection with the listener on its port, and links a host relay and a
 * client relay that joined with the same room key. Each link is a pair of FakeTransports whose
 * far_end_ weak pointers name each other: a send on one posts a delivery to the other, and a close
 * posts closeFromFarEnd to it. Nothing starts until a PendingTransport's start function runs.
 * Readiness, delivery and failure happen only when the loop runs the posted tasks, and those tasks
 * hold weak pointers.
 */
#include "transport/peer/fake_signalling_network.h"

#include <algorithm>
#include <utility>

#include "transport/signalling/transport_error.h"

namespace kv::peer {

using signalling::TransportError;

// --- FakeTransport ---------------------------------------------------------------------------

void FakeTransport::send(const Bytes& payload) {
  // An empty payload is refused with the same congested error as a closed transport, and a refused
  // payload is never recorded in sent_.
  if (is_closed_ || payload.empty()) throw TransportError::congested();
  // Counts down once per refusal: with refuse_sends at 2, the first two sends throw and the third
  // goes through.
  if (refuse_sends > 0) {
    --refuse_sends;
    throw TransportError::congested();
  }
  // Recorded before the silent check, so a silent transport still lists every payload it took.
  sent_.push_back(payload);
  if (silent) return;
  // An unlinked end, such as a relay whose room never filled or whose link was reset, records the
  // payload and delivers nothing.
  if (const auto far = far_end_.lock()) {
    // Delivery is posted, not immediate; the far end keeps it in unread_ if it is not ready yet.
    loop_.post([weak = std::weak_ptr<FakeTransport>(far), payload] {
      if (const auto end = weak.lock()) end->deliver(payload);
    });
  }
}

void FakeTransport::close() {
  // Idempotent. Only the owner's close sets closed_by_owner_; a failure or a close from the far
  // end leaves it false.
  if (is_closed_) return;
  closed_by_owner_ = true;
  shutDown();
}

void FakeTransport::shutDown() {
  is_closed_ = true;
  // Handlers are cleared before the far end is told, so the owner hears nothing after the
  // transport is closed.
  on_ready = nullptr;
  on_message = nullptr;
  on_failure = nullptr;
  // The far end notices from the loop, as over a real network.
  if (const auto far = far_end_.lock()) {
    loop_.post([weak = std::weak_ptr<FakeTransport>(far)] {
      if (const auto end = weak.lock()) end->closeFromFarEnd();
    });
  }
}

void FakeTransport::becomeReady() {
  if (is_closed_ || is_ready_) return;
  is_ready_ = true;
  // Holds this transport for the whole call, so a handler that lets go of it cannot free it while
  // deliveries are still running.
  const auto keep_alive = shared_from_this();
  if (const auto handler = on_ready) handler();
  // What arrived before readiness waited in the socket; it is read now, in order.
  auto waiting = std::move(unread_);
  unread_.clear();
  for (const Bytes& payload : waiting) deliver(payload);
}

void FakeTransport::deliver(const Bytes& payload) {
  if (is_closed_) return;
  if (!is_ready_) {
    unread_.push_back(payload);
    return;
  }
  const auto keep_alive = shared_from_this();
  // The handler is copied first, so it may replace or clear on_message while it runs.
  if (const auto handler = on_message) handler(payload);
}

void FakeTransport::closeFromFarEnd() {
  if (is_closed_) return;
  // Marks the cause, then fails like a network error: the owner hears on_failure, not a close.
  closed_by_far_end_ = true;
  failNow();
}

void FakeTransport::failNow() {
  if (is_closed_) return;
  const auto keep_alive = shared_from_this();
  // on_failure is moved out before shutDown clears the handlers. It runs once, after the transport
  // is closed and the notice to its far end is posted.
  const auto failure = std::move(on_failure);
  shutDown();
  if (failure) failure();
}

// --- FakeListener ----------------------------------------------------------------------------

FakeListener::~FakeListener() {
  // Cancelling first removes this listener from by_port_, so posted reports and connections can no
  // longer find it; it then leaves the network's list.
  cancel();
  auto& all = network_.all_listeners_;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

std::optional<std::uint16_t> FakeListener::port() const {
  // Answers only between start and cancel, and only while has_port is true.
  if (!is_started_ || is_cancelled_ || !has_port) return std::nullopt;
  return port_;
}

void FakeListener::start() {
  if (is_started_ || is_cancelled_) return;
  is_started_ = true;
  // Registering under its port is what lets connectLocal find this listener. Ports come from
  // next_port_, which counts up once per listener.
  network_.by_port_[port_] = this;
  if (network_.listeners_report_ready) {
    // Reported from the loop; the network keeps the listener registered while it lives.
    const std::uint16_t port = port_;
    FakeSignallingNetwork& network = network_;
    // The task looks the port up again instead of holding this pointer, so a listener cancelled or
    // destroyed before the loop runs gets no report.
    network_.loop_.post([&network, port] {
      const auto found = network.by_port_.find(port);
      if (found != network.by_port_.end()) found->second->report(State::ready);
    });
  }
}

void FakeListener::cancel() {
  // Handlers are cleared on every call, even a repeated one.
  on_connection = nullptr;
  on_state = nullptr;
  if (is_cancelled_) return;
  is_cancelled_ = true;
  const auto found = network_.by_port_.find(port_);
  // The entry is erased only if it still names this listener.
  if (found != network_.by_port_.end() && found->second == this) network_.by_port_.erase(found);
}

void FakeListener::report(State state) {
  if (const auto handler = on_state) handler(state);
}

void FakeListener::accept(PendingTransport connection) {
  if (const auto handler = on_connection) {
    handler(std::move(connection));
  } else {
    // With no one to take the connection, the host end is closed, and the viewer's end then fails
    // from the loop.
    connection.transport->close();
  }
}

// --- FakeSignallingNetwork --------------------------------------------------------------------

std::unique_ptr<SignallingListener> FakeSignallingNetwork::makeListener() {
  if (refuse_listeners) throw TransportError::unavailable();
  // Ports start at 40000 and go up by one per listener; a refused call throws first and uses no
  // port.
  auto listener = std::make_unique<FakeListener>(*this, next_port_++);
  all_listeners_.push_back(listener.get());
  return listener;
}

std::vector<FakeListener*> FakeSignallingNetwork::listeners() const { return all_listeners_; }

FakeListener* FakeSignallingNetwork::listener() const {
  // Searched newest first, skipping cancelled listeners; returns nullptr when none are live.
  for (auto it = all_listeners_.rbegin(); it != all_listeners_.rend(); ++it) {
    if (!(*it)->is_cancelled()) return *it;
  }
  return nullptr;
}

std::shared_ptr<FakeTransport> FakeSignallingNetwork::make(FakeTransport::Kind kind, const std::string& role) {
  auto transport = std::make_shared<FakeTransport>(loop_, kind, role);
  transports_.push_back(transport);
  return transport;
}

std::vector<std::shared_ptr<FakeTransport>> FakeSignallingNetwork::relays(const std::string& role) const {
  std::vector<std::shared_ptr<FakeTransport>> found;
  for (const auto& t : transports_) {
    if (t->kind() == FakeTransport::Kind::relay && t->role() == role) found.push_back(t);
  }
  return found;
}

std::vector<std::shared_ptr<FakeTransport>> FakeSignallingNetwork::locals(const std::string& role) const {
  std::vector<std::shared_ptr<FakeTransport>> found;
  for (const auto& t : transports_) {
    if (t->kind() == FakeTransport::Kind::local && t->role() == role) found.push_back(t);
  }
  return found;
}

PendingTransport FakeSignallingNetwork::connectLocal(const std::string&, std::uint16_t port) {
  auto viewer_end = make(FakeTransport::Kind::local, "viewer");
  const std::weak_ptr<FakeTransport> weak_viewer = viewer_end;
  // Does nothing until the owner calls start. It captures this, so the network must outlive it,
  // and a second start is ignored through is_started_.
  auto start = [this, weak_viewer, port] {
    const auto viewer = weak_viewer.lock();
    if (!viewer || viewer->is_started_ || viewer->is_closed_) return;
    viewer->is_started_ = true;
    // With this knob the viewer stays started but never becomes ready or fails.
    if (local_connections_hang) return;
    const auto listener = by_port_.find(port);
    // No listener on the port: the refusal reaches the viewer from the loop as a failure.
    if (listener == by_port_.end()) {
      loop_.post([weak_viewer] {
        if (const auto v = weak_viewer.lock()) v->failNow();  // refused
      });
      return;
    }
    auto host_end = make(FakeTransport::Kind::local, "host");
    // Both ends are linked at once, so the viewer may send before the host end is accepted; those
    // payloads wait in the host end's unread_.
    host_end->far_end_ = viewer;
    viewer->far_end_ = host_end;
    const std::weak_ptr<FakeTransport> weak_host = host_end;
    // Posted before the accept task, so in loop order the viewer becomes ready before the listener
    // hears of the connection.
    loop_.post([weak_viewer] {
      if (const auto v = weak_viewer.lock()) v->becomeReady();
    });
    loop_.post([this, port, host_end] {
      // Looked up again when the task runs, since the listener may have been cancelled in between.
      const auto found = by_port_.find(port);
      // Starting the host end only posts its readiness, because the link already exists.
      PendingTransport accepted{host_end, [weak_host = std::weak_ptr<FakeTransport>(host_end), this] {
                                  const auto h = weak_host.lock();
                                  if (!h || h->is_started_ || h->is_closed_) return;
                                  h->is_started_ = true;
                                  loop_.post([weak_host] {
                                    if (const auto e = weak_host.lock()) e->becomeReady();
                                  });
                                }};
      if (found == by_port_.end()) {
        // Closing the host end posts closeFromFarEnd to the viewer, which then fails.
        host_end->close();
        return;
      }
      found->second->accept(std::move(accepted));
    });
  };
  return PendingTransport{viewer_end, std::move(start)};
}

PendingTransport FakeSignallingNetwork::joinRelay(const Bytes& room_key, const std::string& role) {
  auto relay = make(FakeTransport::Kind::relay, role);
  const std::weak_ptr<FakeTransport> weak = relay;
  return PendingTransport{relay, [this, weak, room_key] {
                            const auto r = weak.lock();
                            // A second start, a start after close, or a start after the transport
                            // was freed does nothing.
                            if (!r || r->is_started_ || r->is_closed_) return;
                            r->is_started_ = true;
                            startRelay(r, room_key);
                          }};
}

void FakeSignallingNetwork::startRelay(const std::shared_ptr<FakeTransport>& relay, const Bytes& key) {
  // With relays_fail, the room is never entered and the failure is posted.
  if (relays_fail) {
    loop_.post([weak = std::weak_ptr<FakeTransport>(relay)] {
      if (const auto r = weak.lock()) r->failNow();
    });
    return;
  }
  Room& room = rooms_[key];
  // A newer end of the same role replaces the older one, which the service drops.
  auto& slot = relay->role() == "host" ? room.host : room.client;
  if (const auto previous = slot.lock(); previous && !previous->is_closed()) {
    // Unlinked before it fails, so the dropped end's close notice reaches no one and does not
    // disturb the newcomer.
    previous->far_end_.reset();
    loop_.post([weak = std::weak_ptr<FakeTransport>(previous)] {
      if (const auto p = weak.lock()) p->failNow();
    });
  }
  slot = relay;
  const auto host = room.host.lock();
  const auto client = room.client.lock();
  // Waits until both slots hold live ends; the room stays open so the other role can still arrive.
  if (!host || !client || host->is_closed() || client->is_closed()) return;
  host->far_end_ = client;
  client->far_end_ = host;
  host->ice_servers_ = relay_ice_servers;
  client->ice_servers_ = relay_ice_servers;
  // Erased once both ends have joined, so a later end with the same key opens a fresh room.
  rooms_.erase(key);  // a room serves one meeting
  // Both readiness reports are posted, host first.
  for (const auto& end : {host, client}) {
    loop_.post([weak = std::weak_ptr<FakeTransport>(end)] {
      if (const auto e = weak.lock()) e->becomeReady();
    });
  }
}

}  // namespace kv::peer
