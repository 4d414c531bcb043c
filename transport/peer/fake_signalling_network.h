#pragma once

// An in-memory signalling network for tests, on a (manual) run loop: listeners with made-up
// ports, local connections between a viewer and a listener, and relay rooms that join when a
// host and a client with the same key are both in. Everything the network does by itself
// (readiness, delivery, the far end seeing a close) is posted to the loop, so a test decides
// when it happens; tests can also drive any transport directly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "transport/peer/signalling_network.h"

namespace kv::peer {

class FakeSignallingNetwork;

class FakeTransport final : public signalling::SignalingTransport, public std::enable_shared_from_this<FakeTransport> {
 public:
  enum class Kind { local, relay };

  FakeTransport(platform::RunLoop& loop, Kind kind, std::string role) : loop_(loop), kind_(kind), role_(std::move(role)) {}

  const std::vector<signalling::IceServer>& ice_servers() const override { return ice_servers_; }
  // Refused (TransportError congested) while closed, or while `refuse_sends` is above 0 (each
  // refusal counts it down).
  void send(const Bytes& payload) override;
  void close() override;

  // What the network would do: report readiness, hand over a payload (kept until readiness,
  // as a socket would), fail by itself, fail because the other end closed (as this transport's
  // far end hears of its close). Each acts at once and does nothing on a closed transport.
  void becomeReady();
  void deliver(const Bytes& payload);
  void failNow();
  void closeFromFarEnd();

  Kind kind() const { return kind_; }
  const std::string& role() const { return role_; }
  bool is_started() const { return is_started_; }
  bool is_ready() const { return is_ready_; }
  bool is_closed() const { return is_closed_; }
  bool closed_by_owner() const { return closed_by_owner_; }
  const std::vector<Bytes>& sent() const { return sent_; }

  int refuse_sends = 0;
  // Takes every payload and delivers none, without failing: a connection whose path was lost.
  bool silent = false;
  std::vector<signalling::IceServer> ice_servers_;

 private:
  friend class FakeSignallingNetwork;
  void shutDown();

  platform::RunLoop& loop_;
  Kind kind_;
  std::string role_;
  bool is_started_ = false;
  bool is_ready_ = false;
  bool is_closed_ = false;
  bool closed_by_owner_ = false;
  std::vector<Bytes> sent_;
  std::vector<Bytes> unread_;                    // delivered before readiness
  std::weak_ptr<FakeTransport> far_end_;         // the linked other end, if any
  std::function<void()> on_start_;               // what the network does when it starts
};

class FakeListener final : public SignallingListener {
 public:
  FakeListener(FakeSignallingNetwork& network, std::uint16_t port) : network_(network), port_(port) {}
  ~FakeListener() override;

  std::optional<std::uint16_t> port() const override;
  void start() override;
  void cancel() override;

  // Reports a state as the real listener would (at once).
  void report(State state);
  // Hands over an accepted connection (at once).
  void accept(PendingTransport connection);

  bool is_started() const { return is_started_; }
  bool is_cancelled() const { return is_cancelled_; }
  // When false, port() answers nothing even while listening.
  bool has_port = true;

 private:
  FakeSignallingNetwork& network_;
  std::uint16_t port_;
  bool is_started_ = false;
  bool is_cancelled_ = false;
};

class FakeSignallingNetwork final : public SignallingNetwork {
 public:
  explicit FakeSignallingNetwork(platform::RunLoop& loop) : loop_(loop) {}

  std::unique_ptr<SignallingListener> makeListener() override;
  PendingTransport connectLocal(const std::string& host, std::uint16_t port) override;
  PendingTransport joinRelay(const Bytes& room_key, const std::string& role) override;

  // Knobs.
  bool refuse_listeners = false;            // makeListener throws unavailable
  bool listeners_report_ready = true;       // a started listener reports ready (posted)
  bool local_connections_hang = false;      // a viewer's local connection neither connects nor fails
  bool relays_fail = false;                 // a started relay fails at once (posted)
  std::vector<signalling::IceServer> relay_ice_servers = {signalling::IceServer{{"stun:127.0.0.1:3478"}}};

  // Everything made so far, oldest first.
  std::vector<FakeListener*> listeners() const;
  FakeListener* listener() const;  // the newest live one
  const std::vector<std::shared_ptr<FakeTransport>>& transports() const { return transports_; }
  std::vector<std::shared_ptr<FakeTransport>> relays(const std::string& role) const;
  std::vector<std::shared_ptr<FakeTransport>> locals(const std::string& role) const;  // "host" / "viewer"

  platform::RunLoop& loop() { return loop_; }

 private:
  friend class FakeListener;
  struct Room {
    std::weak_ptr<FakeTransport> host;
    std::weak_ptr<FakeTransport> client;
    bool joined = false;
  };

  std::shared_ptr<FakeTransport> make(FakeTransport::Kind kind, const std::string& role);
  void startRelay(const std::shared_ptr<FakeTransport>& relay, const Bytes& key);

  platform::RunLoop& loop_;
  std::uint16_t next_port_ = 40'000;
  std::map<std::uint16_t, FakeListener*> by_port_;
  std::vector<FakeListener*> all_listeners_;
  std::vector<std::shared_ptr<FakeTransport>> transports_;
  std::map<Bytes, Room> rooms_;
};

}  // namespace kv::peer
