#pragma once

// The signalling connection over TCP on the local network: length-framed payloads (see
// LanFrameReader), at most 262,144 bytes each and at most 1,048,576 bytes in flight, headers
// included. Lives on the main thread; its socket's events arrive there.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/signalling/lan_frame_reader.h"
#include "transport/signalling/signaling_transport.h"

class QObject;
class QTcpSocket;

namespace kv::signalling {

class LANSignalingConnection final : public SignalingTransport,
                                     public std::enable_shared_from_this<LANSignalingConnection> {
 public:
  static constexpr std::size_t maximum_payload_bytes = LanFrameReader::maximum_payload_bytes;
  static constexpr std::size_t maximum_pending_bytes = 1'048'576;

  // Over a socket a listener accepted (host side); takes ownership of it.
  static std::shared_ptr<LANSignalingConnection> adopt(QTcpSocket* socket);
  // An outgoing connection to an invitation's host and port (viewer side), made at start().
  static std::shared_ptr<LANSignalingConnection> connectTo(std::string host, std::uint16_t port);

  ~LANSignalingConnection() override;
  LANSignalingConnection(const LANSignalingConnection&) = delete;
  LANSignalingConnection& operator=(const LANSignalingConnection&) = delete;

  // Called once by the creator after installing the callbacks: reports readiness (later, on
  // the main loop) once the connection is up, then reads frames until it closes.
  void start();

  const std::vector<IceServer>& ice_servers() const override;
  // Throws TransportError congested when closed, empty, longer than maximum_payload_bytes, or
  // when its frame would take the bytes in flight past maximum_pending_bytes.
  void send(const Bytes& payload) override;
  void close() override;

  // Frame bytes handed to the socket and not yet written to the network.
  std::size_t pending_bytes() const { return pending_bytes_; }
  bool is_closed() const { return is_closed_; }

 private:
  struct Target {
    std::string host;
    std::uint16_t port = 0;
  };
  LANSignalingConnection(QTcpSocket* socket, std::optional<Target> target);

  void becameReady();
  void readFrames();
  void written(std::int64_t bytes);
  void fail();
  void shutDown(bool graceful);

  QTcpSocket* socket_ = nullptr;  // owned; handed to the event loop for deletion when closed
  QObject* receiver_ = nullptr;   // owned; the context of every socket signal we listen to
  std::optional<Target> target_;
  bool is_started_ = false;
  bool is_reading_ = false;
  bool is_closed_ = false;
  std::size_t pending_bytes_ = 0;
  std::deque<std::size_t> frames_in_flight_;  // sizes of frames not yet fully written, oldest first
  std::size_t front_frame_written_ = 0;
  LanFrameReader reader_;
};

}  // namespace kv::signalling
