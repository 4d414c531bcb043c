#include "transport/peer/signalling_network_qt.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

#include "platform/liveness.h"
#include "transport/signalling/lan_signaling_connection.h"
#include "transport/signalling/transport_error.h"

namespace kv::peer {
namespace {

using signalling::LANSignalingConnection;
using signalling::RelaySignalingConnection;
using signalling::TransportError;

// Listens from creation on; start() only begins reporting, so the port is known to the owner
// as soon as "ready" arrives.
class SignallingListenerQt final : public SignallingListener {
 public:
  explicit SignallingListenerQt(const std::string& address) : server_(std::make_unique<QTcpServer>()) {
    QHostAddress bind_address;
    if (!bind_address.setAddress(QString::fromStdString(address)) || !server_->listen(bind_address, 0)) {
      throw TransportError::unavailable();
    }
  }

  ~SignallingListenerQt() override { cancel(); }

  std::optional<std::uint16_t> port() const override {
    if (!server_ || !server_->isListening()) return std::nullopt;
    return server_->serverPort();
  }

  void start() override {
    if (!server_ || is_started_) return;
    is_started_ = true;
    // Every hop checks that this object still lives: the owner may drop it from inside a
    // handler, and a queued report may run after it was cancelled and destroyed.
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(),
                     alive_.whileAlive([this] { takeConnections(); }));
    QObject::connect(server_.get(), &QTcpServer::acceptError, server_.get(),
                     alive_.whileAlive([this](QAbstractSocket::SocketError) { report(State::failed); }));
    // Reported from the loop, never from inside start().
    QMetaObject::invokeMethod(server_.get(), alive_.whileAlive([this] { report(State::ready); }), Qt::QueuedConnection);
  }

  void cancel() override {
    on_connection = nullptr;
    on_state = nullptr;
    if (!server_) return;
    QTcpServer* server = server_.release();
    QObject::disconnect(server, nullptr, nullptr, nullptr);
    server->close();
    // Deleted from the loop: cancel() may run inside one of the server's own signals.
    server->deleteLater();
  }

 private:
  void report(State state) {
    if (const auto handler = on_state) handler(state);
  }

  void takeConnections() {
    const platform::Liveness::Token alive = alive_.token();
    while (platform::Liveness::isAlive(alive) && server_ && server_->hasPendingConnections()) {
      QTcpSocket* socket = server_->nextPendingConnection();
      if (!socket) break;
      auto connection = LANSignalingConnection::adopt(socket);
      const auto handler = on_connection;
      if (!handler) {
        connection->close();
        continue;
      }
      std::weak_ptr<LANSignalingConnection> weak = connection;
      handler(PendingTransport{connection, [weak] {
                                 if (const auto c = weak.lock()) c->start();
                               }});
    }
  }

  std::unique_ptr<QTcpServer> server_;
  bool is_started_ = false;
  platform::Liveness alive_;
};

}  // namespace

std::unique_ptr<SignallingListener> QtSignallingNetwork::makeListener() {
  return std::make_unique<SignallingListenerQt>(options_.listen_address);
}

PendingTransport QtSignallingNetwork::connectLocal(const std::string& host, std::uint16_t port) {
  auto connection = LANSignalingConnection::connectTo(host, port);
  std::weak_ptr<LANSignalingConnection> weak = connection;
  return PendingTransport{connection, [weak] {
                            if (const auto c = weak.lock()) c->start();
                          }};
}

PendingTransport QtSignallingNetwork::joinRelay(const Bytes& room_key, const std::string& role) {
  auto relay = RelaySignalingConnection::create(room_key, role, options_.relay);
  std::weak_ptr<RelaySignalingConnection> weak = relay;
  return PendingTransport{relay, [weak] {
                            if (const auto r = weak.lock()) r->start();
                          }};
}

}  // namespace kv::peer
