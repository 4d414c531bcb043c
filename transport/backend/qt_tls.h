#pragma once

#include <string>

#include <QSslConfiguration>

namespace kv::backend {

// The default TLS configuration plus the certificate authorities of `ca_file` (PEM), if any.
QSslConfiguration tlsConfigurationTrusting(const std::string& ca_file);

}  // namespace kv::backend
