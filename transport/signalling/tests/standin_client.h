#pragma once

// Finds the stand-in that the ctest fixture started (KV_STANDIN_STATE_DIR) and scripts it.

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::signalling::testing_support {

struct Standin {
  std::string signaling_base_url;  // wss://127.0.0.1:port
  std::string https_base_url;
  std::string ca_file;
  std::map<std::string, std::uint16_t> stun;  // reflect_a, reflect_b, shifted, silent

  // Nothing when no stand-in runs (the test should then fail with a clear message).
  static std::optional<Standin> find() {
    const char* dir = std::getenv("KV_STANDIN_STATE_DIR");
    if (!dir) return std::nullopt;
    std::ifstream in(std::string(dir) + "/standin.json");
    if (!in) return std::nullopt;
    const auto state = nlohmann::json::parse(in, nullptr, false);
    if (state.is_discarded()) return std::nullopt;
    Standin standin;
    standin.signaling_base_url = state.at("signaling_base_url").get<std::string>();
    standin.https_base_url = state.at("https_base_url").get<std::string>();
    standin.ca_file = state.at("ca_file").get<std::string>();
    for (const auto& [name, port] : state.at("stun").items()) standin.stun[name] = port.get<std::uint16_t>();
    return standin;
  }

  // Sets what the room sends (see tools/standin/standin.py). True when the stand-in took it.
  bool scriptRoom(const std::string& room_identifier, const nlohmann::json& script) const {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString::fromStdString(https_base_url + "/standin/rooms/" + room_identifier)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca_file)));
    request.setSslConfiguration(tls);
    QNetworkReply* reply = network.put(request, QByteArray::fromStdString(script.dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
  }
};

}  // namespace kv::signalling::testing_support
