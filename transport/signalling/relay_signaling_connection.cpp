/*
 * Holds one WebSocket to the relay room and turns its events into the transport's callbacks.
 * create builds the room URL, and start connects the socket's signals through receiver_ and opens
 * it. The first text must be a readable "joined", which stores the ICE servers and fires on_ready;
 * after that only binary payloads are accepted and passed to on_message. send, written and
 * in_flight_ keep pending_bytes_ within maximum_pending_bytes. Any breach, socket error or
 * disconnect goes through fail, which shuts down once and then calls on_failure, while close shuts
 * down without calling it.
 */
#include "transport/signalling/relay_signaling_connection.h"

#include <QFile>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <utility>

#include "platform/digest.h"
#include "transport/signalling/relay_control.h"
#include "transport/signalling/service_endpoints.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

constexpr const char* kRoomLabel = "Kestrelvane relay room v1";
constexpr int kCloseHandshakeLimitMs = 5000;

// Lets the close handshake finish, then deletes the socket; safe from inside its own signals.
void retireWebSocket(QWebSocket* socket) {
  socket->setParent(nullptr);
  // A socket that never connected or is already disconnected has no closing handshake to wait for.
  if (socket->state() == QAbstractSocket::UnconnectedState) {
    socket->deleteLater();
    return;
  }
  QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kCloseHandshakeLimitMs, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  socket->close(QWebSocketProtocol::CloseCodeNormal);
}

}  // namespace

std::string relayRoomIdentifier(const Bytes& room_key) {
  platform::Sha256 hash;
  platform::updateSHA256(hash, platform::utf8Data(kRoomLabel));
  platform::updateSHA256(hash, room_key);
  std::string identifier;
  for (const auto& pair : platform::sha256HexPairs(hash.finish())) identifier += pair;
  return identifier;
}

std::string relayRoomUrl(const std::string& base_url, const std::string& room_identifier, const std::string& role) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/rooms/" + room_identifier + "?role=" + role;
}

RelaySignalingConnection::Endpoint RelaySignalingConnection::configuredEndpoint() {
  return Endpoint{signalingBaseUrl(), serviceCaFile()};
}

std::shared_ptr<RelaySignalingConnection> RelaySignalingConnection::create(const Bytes& room_key,
                                                                           const std::string& role,
                                                                           const Endpoint& endpoint) {
  // The constructor is private, so every instance is owned by a shared_ptr, which the
  // weak_from_this and shared_from_this calls later rely on.
  return std::shared_ptr<RelaySignalingConnection>(new RelaySignalingConnection(
      relayRoomUrl(endpoint.base_url, relayRoomIdentifier(room_key), role), endpoint.ca_file));
}

RelaySignalingConnection::RelaySignalingConnection(std::string url, std::optional<std::string> ca_file)
    : url_(std::move(url)), ca_file_(std::move(ca_file)), socket_(new QWebSocket()), receiver_(new QObject()) {
  // The socket itself refuses anything over 327,680 bytes, which leaves room above the
  // 262,144-byte payload check in receivedBinary.
  socket_->setMaxAllowedIncomingMessageSize(maximum_message_bytes);
  socket_->setMaxAllowedIncomingFrameSize(maximum_message_bytes);
}

RelaySignalingConnection::~RelaySignalingConnection() {
  shutDown();
  // receiver_ is deleted later, not now, because the last reference may be the locked pointer
  // inside one of receiver_'s own slots.
  receiver_->deleteLater();
}

void RelaySignalingConnection::start() {
  if (is_started_ || is_closed_) return;
  is_started_ = true;
  // The slots hold only a weak pointer, so a queued socket event neither keeps this object alive
  // nor reaches it after its last owner is gone.
  const std::weak_ptr<RelaySignalingConnection> weak = weak_from_this();

  QObject::connect(socket_, &QWebSocket::textMessageReceived, receiver_, [weak](const QString& text) {
    if (const auto self = weak.lock()) self->receivedText(text.toStdString());
  });
  QObject::connect(socket_, &QWebSocket::binaryMessageReceived, receiver_, [weak](const QByteArray& data) {
    if (const auto self = weak.lock()) self->receivedBinary(Bytes(data.begin(), data.end()));
  });
  QObject::connect(socket_, &QWebSocket::bytesWritten, receiver_, [weak](qint64 bytes) {
    if (const auto self = weak.lock()) self->written(bytes);
  });
  // The service closing its end (with or without a closing handshake; our own close disconnects
  // these first) ends the room, as it does when the other member leaves. A connection that
  // breaks or times out on this side's network is not that.
  QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), receiver_,
                   [weak](QAbstractSocket::SocketError error) {
                     const auto self = weak.lock();
                     if (!self) return;
                     if (error == QAbstractSocket::RemoteHostClosedError) self->closed_by_far_end_ = true;
                     self->fail();
                   });
  QObject::connect(socket_, &QWebSocket::aboutToClose, receiver_, [weak] {
    if (const auto self = weak.lock()) self->closed_by_far_end_ = true;
  });
  QObject::connect(socket_, &QWebSocket::disconnected, receiver_, [weak] {
    if (const auto self = weak.lock()) self->fail();
  });

  if (ca_file_) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(*ca_file_)));
    socket_->setSslConfiguration(tls);
  }
  socket_->open(QUrl(QString::fromStdString(url_)));
}

void RelaySignalingConnection::receivedText(const std::string& utf8) {
  if (is_closed_) return;
  // The service sends exactly one text, so a second text after joining, or an oversized one, ends
  // the connection.
  if (is_ready_ || utf8.size() > maximum_text_bytes) return fail();
  auto servers = readJoined(utf8);
  if (!servers) return fail();
  ice_servers_ = std::move(*servers);
  is_ready_ = true;
  const auto keep_alive = shared_from_this();  // a callback may drop the owner's reference
  if (const auto ready = on_ready) ready();
}

void RelaySignalingConnection::receivedBinary(const Bytes& payload) {
  if (is_closed_) return;
  // Binary before "joined", an empty payload or an oversized one counts as a breach.
  if (!is_ready_ || payload.empty() || payload.size() > maximum_payload_bytes) return fail();
  const auto keep_alive = shared_from_this();
  if (const auto deliver = on_message) deliver(payload);
}

void RelaySignalingConnection::send(const Bytes& payload) {
  if (is_closed_ || !is_ready_ || payload.empty() || payload.size() > maximum_payload_bytes ||
      pending_bytes_ + payload.size() > maximum_pending_bytes) {
    throw TransportError::congested();
  }
  pending_bytes_ += payload.size();
  const qint64 before = socket_->bytesToWrite();
  socket_->sendBinaryMessage(
      QByteArray(reinterpret_cast<const char*>(payload.data()), static_cast<qsizetype>(payload.size())));
  // queued is the growth of bytesToWrite, so it includes WebSocket framing and can differ from the
  // payload size.
  const qint64 queued = socket_->bytesToWrite() - before;
  if (queued > 0) {
    in_flight_.push_back(InFlight{static_cast<std::size_t>(queued), payload.size()});
  } else {
    // Nothing waits in the socket for this message (it went out at once, or was refused, which
    // the socket reports as an error on its own): it no longer counts.
    pending_bytes_ -= std::min(pending_bytes_, payload.size());
  }
}

void RelaySignalingConnection::written(std::int64_t bytes) {
  auto remaining = static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0));
  while (remaining > 0 && !in_flight_.empty()) {
    // Written counts are matched to messages in send order. With wire sizes 10 and 20 and
    // front_written_ at 0, a report of 15 completes the first message, freeing its payload bytes,
    // and leaves front_written_ at 5.
    const std::size_t take = std::min(remaining, in_flight_.front().wire_bytes - front_written_);
    front_written_ += take;
    remaining -= take;
    if (front_written_ == in_flight_.front().wire_bytes) {
      pending_bytes_ -= std::min(pending_bytes_, in_flight_.front().payload_bytes);
      in_flight_.pop_front();
      front_written_ = 0;
    }
  }
  // When the socket has nothing left to write, all accounting is reset, which clears any drift
  // between reported and queued bytes.
  if (socket_ && socket_->bytesToWrite() == 0) {
    in_flight_.clear();
    front_written_ = 0;
    pending_bytes_ = 0;
  }
}

void RelaySignalingConnection::fail() {
  if (is_closed_) return;
  const auto keep_alive = shared_from_this();
  // on_failure is moved out before shutDown clears the callbacks, so it can still run once.
  // keep_alive covers the case where that callback drops the last owner.
  const auto failure = std::move(on_failure);
  shutDown();
  if (failure) failure();
}

void RelaySignalingConnection::close() { shutDown(); }

void RelaySignalingConnection::shutDown() {
  if (is_closed_) return;
  is_closed_ = true;
  on_message = nullptr;
  on_ready = nullptr;
  on_failure = nullptr;
  if (socket_) {
    // Disconnecting receiver_'s slots first means the socket's own close produces no calls back
    // into this object.
    QObject::disconnect(socket_, nullptr, receiver_, nullptr);
    retireWebSocket(socket_);
    socket_ = nullptr;
  }
}

}  // namespace kv::signalling
