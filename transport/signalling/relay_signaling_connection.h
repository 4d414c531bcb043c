#pragma once

// One end of a relay room: a WebSocket to the service's signalling host, under a room named
// after the pairing token that only the two ends hold. The service first sends exactly one
// "joined" text (with STUN/TURN servers), then only binary messages, each a payload the other
// end sent. Lives on the main thread; its socket's events arrive there.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "transport/signalling/signaling_transport.h"

class QObject;
class QWebSocket;

namespace kv::signalling {

// The room identifier: lower-case hex SHA-256 of "Kestrelvane relay room v1" and the key.
std::string relayRoomIdentifier(const Bytes& room_key);
// base + "/v1/rooms/" + identifier + "?role=" + role (a trailing "/" of base is not doubled).
std::string relayRoomUrl(const std::string& base_url, const std::string& room_identifier, const std::string& role);

class RelaySignalingConnection final : public SignalingTransport,
                                       public std::enable_shared_from_this<RelaySignalingConnection> {
 public:
  static constexpr std::size_t maximum_message_bytes = 327'680;  // WebSocket layer, incoming
  static constexpr std::size_t maximum_payload_bytes = 262'144;  // sent or received
  static constexpr std::size_t maximum_text_bytes = 16'384;      // received, UTF-8
  static constexpr std::size_t maximum_pending_bytes = 1'048'576;

  struct Endpoint {
    std::string base_url;                // wss://host[:port], no path
    std::optional<std::string> ca_file;  // extra trusted authorities (PEM)
  };
  // The configured service (see service_endpoints.h).
  static Endpoint configuredEndpoint();

  // Derives the room and builds its URL; nothing is opened until start(). `role` is "host" or
  // "client".
  static std::shared_ptr<RelaySignalingConnection> create(const Bytes& room_key, const std::string& role,
                                                          const Endpoint& endpoint = configuredEndpoint());

  ~RelaySignalingConnection() override;
  RelaySignalingConnection(const RelaySignalingConnection&) = delete;
  RelaySignalingConnection& operator=(const RelaySignalingConnection&) = delete;

  // Called once by the creator after installing the callbacks: opens the WebSocket.
  void start();

  const std::vector<IceServer>& ice_servers() const override { return ice_servers_; }
  // Throws TransportError congested unless joined, open, and the payload is 1...262,144 bytes
  // and keeps the bytes in flight within 1,048,576.
  void send(const Bytes& payload) override;
  void close() override;

  const std::string& url() const { return url_; }
  std::size_t pending_bytes() const { return pending_bytes_; }
  bool is_ready() const { return is_ready_; }
  bool is_closed() const { return is_closed_; }

 private:
  RelaySignalingConnection(std::string url, std::optional<std::string> ca_file);

  void receivedText(const std::string& utf8);
  void receivedBinary(const Bytes& payload);
  void written(std::int64_t bytes);
  void fail();
  void shutDown();

  std::vector<IceServer> ice_servers_;
  std::string url_;
  std::optional<std::string> ca_file_;
  QWebSocket* socket_ = nullptr;  // owned; handed to the event loop for deletion when closed
  QObject* receiver_ = nullptr;   // owned; the context of every socket signal we listen to
  bool is_started_ = false;
  bool is_ready_ = false;
  bool is_closed_ = false;
  std::size_t pending_bytes_ = 0;
  struct InFlight {
    std::size_t wire_bytes;     // what the socket has to write for this message
    std::size_t payload_bytes;  // what it counts against the budget
  };
  std::deque<InFlight> in_flight_;
  std::size_t front_written_ = 0;
};

}  // namespace kv::signalling
