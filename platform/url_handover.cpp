#include "platform/url_handover.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/own_directory.h"
#include "platform/web_auth_session.h"

namespace kv::platform {
namespace {

constexpr std::string_view kVerb = "open-url ";
constexpr int kClientPatienceMs = 5000;

void logLine(const std::string& text) { std::fprintf(stderr, "kestrelvane: %s\n", text.c_str()); }

// The folder exists, is ours and is closed to everybody else; whatever else stood at its place
// is set aside.
bool prepareFolder(const std::filesystem::path& folder, std::string& error) {
  const OwnDirectory directory = OwnDirectory::makeLast(folder, 0700);
  if (!directory) {
    error = "cannot create " + folder.string() + ": " + std::strerror(directory.error());
    return false;
  }
  struct stat info {};
  if (::fstat(directory.fd(), &info) != 0 || info.st_uid != ::geteuid()) {
    error = folder.string() + " is not a folder of this user";
    return false;
  }
  if (const int restricted = directory.setMode(0700); restricted != 0) {
    error = "cannot restrict " + folder.string() + ": " + std::strerror(restricted);
    return false;
  }
  return true;
}

// The message's URL, or nothing when the message is not one we accept.
std::optional<std::string> urlOf(std::string_view message) {
  if (message.substr(0, kVerb.size()) != kVerb) return std::nullopt;
  const std::string url(message.substr(kVerb.size()));
  for (const char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  if (urlScheme(url).empty()) return std::nullopt;
  return url;
}

std::optional<uid_t> peerUid(const QLocalSocket& socket) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::nullopt;
  return credentials.uid;
}

}  // namespace

std::filesystem::path urlHandoverSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && runtime[0] == '/'
                                     ? std::filesystem::path(runtime) / "kestrelvane"
                                     : std::filesystem::path("/tmp") / ("kestrelvane-" + std::to_string(::geteuid()));
  return folder / "url-handover";
}

struct UrlHandoverServer::Impl {
  QLocalServer server;
  Receiver receiver;
  uid_t allowed_uid = 0;

  void accept() {
    while (QLocalSocket* socket = server.nextPendingConnection()) serve(socket);
  }

  void serve(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const auto uid = peerUid(*socket);
    if (!uid || *uid != allowed_uid) {
      logLine("refused a URL hand-over from another user");
      socket->abort();
      socket->deleteLater();
      return;
    }
    auto* patience = new QTimer(socket);
    patience->setSingleShot(true);
    QObject::connect(patience, &QTimer::timeout, socket, [socket] {
      logLine("dropped an unfinished URL hand-over");
      socket->abort();
    });
    patience->start(kClientPatienceMs);
    auto buffer = std::make_shared<std::string>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
      const QByteArray chunk = socket->readAll();
      buffer->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
      const auto end = buffer->find('\n');
      if (end == std::string::npos && buffer->size() <= kMaxUrlHandoverMessage) return;
      const auto url = end != std::string::npos && end <= kMaxUrlHandoverMessage
                           ? urlOf(std::string_view(*buffer).substr(0, end))
                           : std::nullopt;
      buffer->clear();
      // One message a connection: whatever follows is not read.
      QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
      if (!url) {
        logLine("ignored a malformed URL hand-over");
        socket->write("refused\n");
        socket->disconnectFromServer();
        return;
      }
      socket->write("ok\n");
      socket->disconnectFromServer();
      if (receiver) receiver(*url);
    });
  }
};

UrlHandoverServer::UrlHandoverServer(std::unique_ptr<Impl> impl, std::filesystem::path path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

UrlHandoverServer::~UrlHandoverServer() {
  if (impl_) impl_->server.close();
}

std::unique_ptr<UrlHandoverServer> UrlHandoverServer::listen(const std::filesystem::path& path, Receiver receiver,
                                                             std::string& error, uid_t allowed_uid) {
  if (!prepareFolder(path.parent_path(), error)) return nullptr;
  const QString name = QString::fromStdString(path.string());
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) {
      error = "another instance already listens at " + path.string();
      return nullptr;
    }
  }
  QLocalServer::removeServer(name);
  auto impl = std::make_unique<Impl>();
  impl->receiver = std::move(receiver);
  impl->allowed_uid = allowed_uid;
  impl->server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!impl->server.listen(name)) {
    error = "cannot listen at " + path.string() + ": " + impl->server.errorString().toStdString();
    return nullptr;
  }
  ::chmod(path.c_str(), 0600);
  Impl* raw = impl.get();
  QObject::connect(&impl->server, &QLocalServer::newConnection, &impl->server, [raw] { raw->accept(); });
  return std::unique_ptr<UrlHandoverServer>(new UrlHandoverServer(std::move(impl), path));
}

bool handOverUrl(const std::filesystem::path& path, const std::string& url, std::string& error, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path.string()));
  if (!socket.waitForConnected(timeout_ms)) {
    error = "no running instance at " + path.string() + " (" + socket.errorString().toStdString() + ")";
    return false;
  }
  const std::string message = std::string(kVerb) + url + "\n";
  socket.write(message.data(), static_cast<qint64>(message.size()));
  if (!socket.waitForBytesWritten(timeout_ms)) {
    error = "the running instance did not take the URL";
    return false;
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    if (!socket.waitForReadyRead(timeout_ms)) break;
    answer += socket.readAll().toStdString();
  }
  if (answer.rfind("ok\n", 0) == 0) return true;
  error = "the running instance refused the URL";
  return false;
}

}  // namespace kv::platform
