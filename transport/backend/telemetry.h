#pragma once

// What every opt-in statistics report shares: the install identifier, the version text, the
// percentile rule and the fire-and-forget POST.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire_json.h"
#include "platform/defaults.h"
#include "transport/backend/app_info.h"
#include "transport/backend/http_client.h"
#include "transport/backend/service_config.h"

namespace kv::backend {

inline constexpr const char* kTelemetryInstallIDKey = "kestrelvane.analytics_install_id";

// The identifier every report of this user account carries: the stored one, or a new
// upper-case UUID text, stored on first need and never changed.
std::string telemetryInstallID(platform::Defaults& defaults);

// "<version> (<build>)", each missing part written as "0".
std::string telemetryAppVersion(const AppInfo& info = AppInfo::current());

// The element at min(n - 1, floor(fraction x (n - 1))) of the sorted values; nothing for no
// values. A fraction outside 0...1 (or not a number) is taken as the nearest end.
std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double fraction);

// Delivers one finished report to the service path it belongs to.
using TelemetrySender = std::function<void(const core::Json& report, std::string_view path)>;

// POSTs the report as JSON to the service path (15-second time-out) and forgets it: the
// answer, its status and any error are ignored, and nothing is retried or kept. A report that
// cannot be written as JSON is dropped silently.
void postTelemetry(HttpClient& http, const ServiceConfig& config, const core::Json& report, std::string_view path);

// A sender that posts through `http`, which must outlive it.
TelemetrySender httpTelemetrySender(HttpClient& http, ServiceConfig config);

}  // namespace kv::backend
