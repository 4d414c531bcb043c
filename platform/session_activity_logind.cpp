#include "platform/session_activity_logind.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdlib>
#include <utility>

#include "platform/log.h"

namespace kv::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

// Receives the session's signals (Qt D-Bus delivers signals to slots only). Not in the anonymous
// namespace: SessionActivityLogind::Watch holds one.
class LogindSessionReceiver : public QObject {
  Q_OBJECT

 public:
  std::function<void()> on_inactive;

 public Q_SLOTS:
  void locked() { report(); }
  void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface != kSessionInterface) return;
    const auto active = changed.constFind(QStringLiteral("Active"));
    if (active != changed.constEnd() && !active->toBool()) report();
  }

 private:
  void report() {
    if (auto handler = on_inactive) handler();
  }
};

namespace {

// The object path of our session; empty when logind cannot tell.
QString sessionPath(QDBusConnection& bus) {
  QDBusInterface manager(kService, kManagerPath, kManagerInterface, bus);
  const char* id = std::getenv("XDG_SESSION_ID");
  QDBusReply<QDBusObjectPath> reply =
      id && id[0] ? manager.call(QStringLiteral("GetSession"), QString::fromUtf8(id))
                  : manager.call(QStringLiteral("GetSessionByPID"), static_cast<uint>(::getpid()));
  if (!reply.isValid()) {
    logInfo("platform", "no login session to watch for locking: {}", reply.error().message().toStdString());
    return {};
  }
  return reply.value().path();
}

}  // namespace

struct SessionActivityLogind::Watch {
  QDBusConnection bus = QDBusConnection::systemBus();
  QString path;
  LogindSessionReceiver receiver;
};

SessionActivityLogind::SessionActivityLogind() = default;

SessionActivityLogind::~SessionActivityLogind() { stop(); }

void SessionActivityLogind::start(std::function<void()> on_inactive) {
  stop();
  auto watch = std::make_unique<Watch>();
  if (!watch->bus.isConnected()) {
    logInfo("platform", "no system bus: session locking is not watched");
    return;
  }
  watch->path = sessionPath(watch->bus);
  if (watch->path.isEmpty()) return;
  watch->receiver.on_inactive = std::move(on_inactive);
  const bool lock = watch->bus.connect(kService, watch->path, kSessionInterface, QStringLiteral("Lock"),
                                       &watch->receiver, SLOT(locked()));
  const bool properties =
      watch->bus.connect(kService, watch->path, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                         &watch->receiver, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
  if (!lock || !properties) {
    logError("platform", "cannot watch the login session {}: {}", watch->path.toStdString(),
             watch->bus.lastError().message().toStdString());
  }
  watch_ = std::move(watch);
}

void SessionActivityLogind::stop() {
  if (!watch_) return;
  watch_->bus.disconnect(kService, watch_->path, kSessionInterface, QStringLiteral("Lock"), &watch_->receiver,
                         SLOT(locked()));
  watch_->bus.disconnect(kService, watch_->path, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                         &watch_->receiver, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
  watch_.reset();
}

}  // namespace kv::platform

#include "session_activity_logind.moc"
