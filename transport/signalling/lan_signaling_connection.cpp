#include "transport/signalling/lan_signaling_connection.h"

#include <QObject>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

#include "transport/signalling/qt_socket_retirement.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

constexpr qint64 kReadChunk = 64 * 1024;

}  // namespace

std::shared_ptr<LANSignalingConnection> LANSignalingConnection::adopt(QTcpSocket* socket) {
  return std::shared_ptr<LANSignalingConnection>(new LANSignalingConnection(socket, std::nullopt));
}

std::shared_ptr<LANSignalingConnection> LANSignalingConnection::connectTo(std::string host, std::uint16_t port) {
  return std::shared_ptr<LANSignalingConnection>(
      new LANSignalingConnection(new QTcpSocket(), Target{std::move(host), port}));
}

LANSignalingConnection::LANSignalingConnection(QTcpSocket* socket, std::optional<Target> target)
    : socket_(socket), receiver_(new QObject()), target_(std::move(target)) {
  if (socket_) socket_->setParent(nullptr);
}

LANSignalingConnection::~LANSignalingConnection() {
  shutDown(/*graceful=*/true);
  receiver_->deleteLater();
}

const std::vector<IceServer>& LANSignalingConnection::ice_servers() const {
  static const std::vector<IceServer> none;
  return none;
}

void LANSignalingConnection::start() {
  if (is_started_ || is_closed_ || !socket_) return;
  is_started_ = true;
  const std::weak_ptr<LANSignalingConnection> weak = weak_from_this();

  QObject::connect(socket_, &QTcpSocket::readyRead, receiver_, [weak] {
    if (const auto self = weak.lock(); self && self->is_reading_) self->readFrames();
  });
  QObject::connect(socket_, &QTcpSocket::bytesWritten, receiver_, [weak](qint64 bytes) {
    if (const auto self = weak.lock()) self->written(bytes);
  });
  QObject::connect(socket_, &QTcpSocket::errorOccurred, receiver_, [weak](QAbstractSocket::SocketError error) {
    const auto self = weak.lock();
    if (!self) return;
    self->closed_by_far_end_ = error == QAbstractSocket::RemoteHostClosedError;
    self->fail();
  });
  // Our own close disconnects this first: an end of stream without an error is the other end's.
  QObject::connect(socket_, &QTcpSocket::disconnected, receiver_, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->closed_by_far_end_ = true;
    self->fail();
  });

  if (socket_->state() == QAbstractSocket::ConnectedState) {
    // Already up (an accepted connection): still report readiness from the loop, never from
    // inside start(), so callers see the same order in both roles.
    QMetaObject::invokeMethod(
        receiver_,
        [weak] {
          if (const auto self = weak.lock()) self->becameReady();
        },
        Qt::QueuedConnection);
  } else if (target_) {
    QObject::connect(socket_, &QTcpSocket::connected, receiver_, [weak] {
      if (const auto self = weak.lock()) self->becameReady();
    });
    socket_->connectToHost(QString::fromStdString(target_->host), target_->port);
  } else {
    QMetaObject::invokeMethod(
        receiver_,
        [weak] {
          if (const auto self = weak.lock()) self->fail();
        },
        Qt::QueuedConnection);
  }
}

void LANSignalingConnection::becameReady() {
  if (is_closed_ || is_reading_) return;
  if (const auto ready = on_ready) ready();
  if (is_closed_) return;
  is_reading_ = true;
  readFrames();
}

void LANSignalingConnection::readFrames() {
  const auto keep_alive = shared_from_this();  // a callback may drop the owner's reference
  Bytes payload;
  while (!is_closed_) {
    switch (reader_.next(payload)) {
      case LanFrameReader::Result::frame:
        if (const auto deliver = on_message) deliver(payload);
        continue;
      case LanFrameReader::Result::invalid:
        fail();
        return;
      case LanFrameReader::Result::incomplete:
        break;
    }
    if (socket_->bytesAvailable() <= 0) return;
    const QByteArray chunk = socket_->read(kReadChunk);
    if (chunk.isEmpty()) return;
    reader_.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.constData()), static_cast<std::size_t>(chunk.size())));
  }
}

void LANSignalingConnection::send(const Bytes& payload) {
  if (is_closed_ || payload.empty() || payload.size() > maximum_payload_bytes ||
      pending_bytes_ + payload.size() + LanFrameReader::header_bytes > maximum_pending_bytes) {
    throw TransportError::congested();
  }
  const Bytes frame = makeLanFrame(payload);
  pending_bytes_ += frame.size();
  frames_in_flight_.push_back(frame.size());
  const qint64 accepted = socket_->write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
  if (accepted != static_cast<qint64>(frame.size())) {
    // The socket refused the frame: that is the send's failure, reported from the loop like
    // any other send error.
    QMetaObject::invokeMethod(
        receiver_,
        [weak = weak_from_this()] {
          if (const auto self = weak.lock()) self->fail();
        },
        Qt::QueuedConnection);
  }
}

void LANSignalingConnection::written(std::int64_t bytes) {
  auto remaining = static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0));
  while (remaining > 0 && !frames_in_flight_.empty()) {
    const std::size_t take = std::min(remaining, frames_in_flight_.front() - front_frame_written_);
    front_frame_written_ += take;
    remaining -= take;
    if (front_frame_written_ == frames_in_flight_.front()) {
      pending_bytes_ -= std::min(pending_bytes_, frames_in_flight_.front());
      frames_in_flight_.pop_front();
      front_frame_written_ = 0;
    }
  }
  if (socket_ && socket_->bytesToWrite() == 0) {
    frames_in_flight_.clear();
    front_frame_written_ = 0;
    pending_bytes_ = 0;
  }
}

void LANSignalingConnection::fail() {
  if (is_closed_) return;
  const auto keep_alive = shared_from_this();
  const auto failure = std::move(on_failure);
  shutDown(/*graceful=*/false);
  if (failure) failure();
}

void LANSignalingConnection::close() { shutDown(/*graceful=*/true); }

void LANSignalingConnection::shutDown(bool graceful) {
  if (is_closed_) return;
  is_closed_ = true;
  is_reading_ = false;
  on_message = nullptr;
  on_ready = nullptr;
  on_failure = nullptr;
  if (socket_) {
    QObject::disconnect(socket_, nullptr, receiver_, nullptr);
    retireSocket(socket_, graceful);
    socket_ = nullptr;
  }
}

}  // namespace kv::signalling
