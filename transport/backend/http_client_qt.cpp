#include "transport/backend/http_client_qt.h"

#include <cmath>
#include <memory>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

#include "transport/backend/qt_tls.h"

namespace kv::backend {

struct HttpClientQt::State {
  QNetworkAccessManager manager;
  QSslConfiguration tls;
};

HttpClientQt::HttpClientQt(const std::string& ca_file) : state_(std::make_unique<State>()) {
  state_->tls = tlsConfigurationTrusting(ca_file);
}

HttpClientQt::~HttpClientQt() = default;

void HttpClientQt::send(HttpRequest request, Completion completion) {
  QNetworkRequest qrequest(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
  for (const auto& [name, value] : request.headers)
    qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  qrequest.setSslConfiguration(state_->tls);
  const double timeout_ms = std::isfinite(request.timeout_seconds) && request.timeout_seconds > 0
                                ? std::min(request.timeout_seconds * 1000.0, 24.0 * 3600 * 1000)
                                : 60000.0;
  qrequest.setTransferTimeout(static_cast<int>(timeout_ms));
  if (request.reload_ignoring_cache)
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);

  const QByteArray body(reinterpret_cast<const char*>(request.body.data()), static_cast<qsizetype>(request.body.size()));
  QNetworkReply* reply = state_->manager.sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), body);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion = std::move(completion)] {
    reply->deleteLater();
    if (!completion) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      completion(std::make_exception_ptr(NetworkError(reply->errorString().toStdString())), HttpResponse{});
      return;
    }
    const QByteArray data = reply->readAll();
    completion(nullptr, HttpResponse{status.toInt(), Bytes(data.begin(), data.end())});
  });
}

}  // namespace kv::backend
