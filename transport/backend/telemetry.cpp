#include "transport/backend/telemetry.h"

#include <algorithm>
#include <cmath>

#include "platform/encoding.h"
#include "platform/log.h"

namespace kv::backend {

std::string telemetryInstallID(platform::Defaults& defaults) {
  if (auto stored = defaults.string(kTelemetryInstallIDKey)) return *stored;
  std::string id = platform::Uuid::random().text();
  defaults.set(kTelemetryInstallIDKey, id);
  return id;
}

std::string telemetryAppVersion(const AppInfo& info) {
  return info.short_version.value_or("0") + " (" + info.build.value_or("0") + ")";
}

std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t last = values.size() - 1;
  // Clamping before the conversion keeps a hostile fraction from becoming an out-of-range index.
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const auto index = std::min(last, static_cast<std::size_t>(std::floor(clamped * static_cast<double>(last))));
  return values[index];
}

void postTelemetry(HttpClient& http, const ServiceConfig& config, const core::Json& report, std::string_view path) {
  std::string body;
  try {
    body = report.dump();
  } catch (const core::Json::exception& e) {
    return platform::logWarning("account", "telemetry report not written: {}", e.what());
  }
  HttpRequest request;
  request.method = "POST";
  request.url = config.serviceURL(path);
  request.setHeader("Content-Type", "application/json");
  request.timeout_seconds = 15;
  request.body = bytesOf(body);
  http.send(std::move(request), nullptr);
}

TelemetrySender httpTelemetrySender(HttpClient& http, ServiceConfig config) {
  return [&http, config = std::move(config)](const core::Json& report, std::string_view path) {
    postTelemetry(http, config, report, path);
  };
}

}  // namespace kv::backend
