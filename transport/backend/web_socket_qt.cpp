#include "transport/backend/web_socket_qt.h"

#include <regex>

#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

#include "transport/backend/qt_tls.h"

namespace kv::backend {
namespace {

class WebSocketConnectionQt : public WebSocketConnection, public std::enable_shared_from_this<WebSocketConnectionQt> {
 public:
  WebSocketConnectionQt() : socket_(new QWebSocket()) {}

  // A connection dropped without close() goes away as a client that leaves does.
  ~WebSocketConnectionQt() override { closeGracefully(1001); }

  void start(platform::RunLoop& loop, const QNetworkRequest& request, const QSslConfiguration& tls, double timeout) {
    std::weak_ptr<WebSocketConnectionQt> weak = shared_from_this();
    QObject::connect(socket_, &QWebSocket::connected, socket_, [weak] {
      if (auto self = weak.lock()) self->connected();
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_, [weak](const QString& text) {
      if (auto self = weak.lock()) self->deliverText(text.toStdString());
    });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_, [weak](const QByteArray&) {
      if (auto self = weak.lock()) self->deliverBinary();
    });
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket_, [weak](QAbstractSocket::SocketError) {
      if (auto self = weak.lock()) self->noteError();
    });
    QObject::connect(socket_, &QWebSocket::disconnected, socket_, [weak] {
      if (auto self = weak.lock()) self->disconnected();
    });
    upgrade_timeout_ = loop.schedule(timeout, [weak] {
      if (auto self = weak.lock()) self->timedOut();
    });
    socket_->setSslConfiguration(tls);
    socket_->open(request);
  }

  void sendText(const std::string& text) override {
    if (!socket_ || finished_) return;
    if (!open_) {
      waiting_.push_back(text);
      return;
    }
    socket_->sendTextMessage(QString::fromStdString(text));
  }

  void close(int code) override {
    finished_ = true;
    upgrade_timeout_.cancel();
    closeGracefully(code);
  }

 private:
  void connected() {
    open_ = true;
    upgrade_timeout_.cancel();
    for (const auto& text : waiting_) socket_->sendTextMessage(QString::fromStdString(text));
    waiting_.clear();
  }

  void deliverText(const std::string& text) {
    if (finished_) return;
    auto keep = shared_from_this();
    if (auto callback = on_text) callback(text);
  }

  void deliverBinary() {
    if (finished_) return;
    auto keep = shared_from_this();
    if (auto callback = on_binary) callback();
  }

  void noteError() {
    if (socket_ && !open_) {
      const std::string text = socket_->errorString().toStdString();
      if (const int status = WebSocketFactoryQt::refusedUpgradeStatus(text)) failure_.http_status = status;
      failure_.reason = text;
    }
    // A failed upgrade does not always end in disconnected(); make sure the failure is heard.
    if (!open_) fail();
  }

  void disconnected() {
    if (open_ && socket_) {
      failure_.close_code = static_cast<int>(socket_->closeCode());
      failure_.reason = socket_->closeReason().toStdString();
    }
    fail();
  }

  void timedOut() {
    if (open_ || finished_) return;
    failure_.reason = "the upgrade timed out";
    if (socket_) socket_->abort();
    fail();
  }

  void fail() {
    if (finished_) return;
    finished_ = true;
    upgrade_timeout_.cancel();
    auto keep = shared_from_this();
    auto callback = on_failure;
    const WebSocketFailure failure = failure_;
    release();
    if (callback) callback(failure);
  }

  // Sends the close frame and lets the socket finish on its own: it deletes itself once
  // disconnected, so the frame is not thrown away with a socket torn down at once.
  void closeGracefully(int code) {
    if (!socket_) return;
    QWebSocket* socket = std::exchange(socket_, nullptr);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
      socket->deleteLater();
      return;
    }
    QObject::connect(socket, &QWebSocket::stateChanged, socket, [socket](QAbstractSocket::SocketState state) {
      if (state == QAbstractSocket::UnconnectedState) socket->deleteLater();
    });
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code));
    // A socket still connecting may stop at once, with no state change left to hear of.
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
  }

  // Signals may still be on their way; the socket object goes once control is back in the loop.
  void release() {
    if (!socket_) return;
    QObject::disconnect(socket_, nullptr, nullptr, nullptr);
    if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
  }

  QWebSocket* socket_;
  bool open_ = false;
  bool finished_ = false;
  std::vector<std::string> waiting_;
  WebSocketFailure failure_;
  platform::ScheduledTask upgrade_timeout_;
};

}  // namespace

struct WebSocketFactoryQt::Tls {
  QSslConfiguration configuration;
};

WebSocketFactoryQt::WebSocketFactoryQt(platform::RunLoop& loop, const std::string& ca_file)
    : loop_(loop), tls_(std::make_unique<Tls>()) {
  tls_->configuration = tlsConfigurationTrusting(ca_file);
}

WebSocketFactoryQt::~WebSocketFactoryQt() = default;

std::shared_ptr<WebSocketConnection> WebSocketFactoryQt::open(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers, double timeout_seconds) {
  QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  for (const auto& [name, value] : headers)
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  auto connection = std::make_shared<WebSocketConnectionQt>();
  connection->start(loop_, request, tls_->configuration, timeout_seconds);
  return connection;
}

int WebSocketFactoryQt::refusedUpgradeStatus(const std::string& error_text) {
  static const std::regex kStatus(R"(status code:?\s*(\d{3}))", std::regex::icase);
  std::smatch match;
  if (!std::regex_search(error_text, match, kStatus)) return 0;
  return std::stoi(match[1].str());
}

}  // namespace kv::backend
