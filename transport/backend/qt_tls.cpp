#include "transport/backend/qt_tls.h"

#include <QSslCertificate>
#include <QString>

namespace kv::backend {

QSslConfiguration tlsConfigurationTrusting(const std::string& ca_file) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  if (!ca_file.empty()) {
    const auto authorities = QSslCertificate::fromPath(QString::fromStdString(ca_file), QSsl::Pem);
    if (!authorities.isEmpty()) configuration.addCaCertificates(authorities);
  }
  return configuration;
}

}  // namespace kv::backend
