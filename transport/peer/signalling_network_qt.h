#pragma once

// The product's signalling network: a QTcpServer listener, LAN connections and relay rooms
// over Qt sockets (main thread, Qt event loop).

#include <memory>
#include <string>

#include "transport/peer/signalling_network.h"
#include "transport/signalling/relay_signaling_connection.h"

namespace kv::peer {

class QtSignallingNetwork : public SignallingNetwork {
 public:
  struct Options {
    // The address the listener binds: every IPv4 interface in the product; loopback in tests.
    std::string listen_address = "0.0.0.0";
    signalling::RelaySignalingConnection::Endpoint relay = signalling::RelaySignalingConnection::configuredEndpoint();
  };

  explicit QtSignallingNetwork(Options options) : options_(std::move(options)) {}

  std::unique_ptr<SignallingListener> makeListener() override;
  PendingTransport connectLocal(const std::string& host, std::uint16_t port) override;
  PendingTransport joinRelay(const Bytes& room_key, const std::string& role) override;

 private:
  Options options_;
};

}  // namespace kv::peer
