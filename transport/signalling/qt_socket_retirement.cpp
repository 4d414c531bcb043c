/*
 * Detaches a socket from its parent and schedules its deletion, either after an orderly disconnect
 * with a 5000 ms limit or right after an immediate abort.
 */
#include "transport/signalling/qt_socket_retirement.h"

#include <QAbstractSocket>
#include <QTimer>

namespace kv::signalling {
namespace {

constexpr int kGracefulCloseLimitMs = 5000;

}  // namespace

void retireSocket(QAbstractSocket* socket, bool graceful) {
  if (!socket) return;
  socket->setParent(nullptr);
  if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    // The timer's context is the socket, so the timer is dropped if the socket is deleted after a
    // normal disconnect. Otherwise it resets the connection once the limit passes.
    QTimer::singleShot(kGracefulCloseLimitMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
    return;
  }
  socket->abort();
  socket->deleteLater();
}

}  // namespace kv::signalling
