#include "transport/backend/connection_metrics.h"

#include <algorithm>
#include <cctype>

#include "core/checked_round.h"

namespace kv::backend {
namespace {

constexpr const char* kConnectionPath = "v1/telemetry/connection";

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::int64_t truncated(double value) { return core::truncatedToInt64(value).value_or(0); }

}  // namespace

std::string_view rawValue(ConnectionMetrics::Outcome outcome) {
  switch (outcome) {
    case ConnectionMetrics::Outcome::connected: return "connected";
    case ConnectionMetrics::Outcome::failed: return "failed";
    case ConnectionMetrics::Outcome::cancelled: return "cancelled";
  }
  return "failed";
}

std::string_view outlookRawValue(signalling::DirectOutlook outlook) {
  switch (outlook) {
    case signalling::DirectOutlook::good: return "good";
    case signalling::DirectOutlook::strict: return "strict";
    case signalling::DirectOutlook::blocked: return "blocked";
    case signalling::DirectOutlook::offline: return "offline";
  }
  return "good";
}

bool ConnectionMetrics::is_sharing_enabled(const platform::Defaults& defaults) {
  return defaults.boolean(sharing_key).value_or(false);
}
bool ConnectionMetrics::is_sharing_enabled() { return is_sharing_enabled(platform::standardDefaults()); }

bool ConnectionMetrics::has_answered_sharing(const platform::Defaults& defaults) {
  return defaults.value(sharing_key).has_value();
}
bool ConnectionMetrics::has_answered_sharing() { return has_answered_sharing(platform::standardDefaults()); }

std::string ConnectionMetrics::failureCode(const std::string& status_text) {
  if (status_text.starts_with("Couldn't connect directly.")) return "network_blocked";
  const std::string text = lowerCased(status_text);
  static const std::pair<const char*, const char*> kRules[] = {
      {"timed out", "timeout"},
      {"declined", "declined"},
      {"didn't answer", "mac_no_answer"},
      {"no longer online", "mac_no_answer"},
      {"invitation", "bad_invitation"},
      {"authentication", "auth_failed"},
      {"relay connection closed", "signaling_closed"},
      {"local network connection closed", "signaling_closed"},
      {"media", "media_failed"},
      {"switching network", "network_switch_failed"},
  };
  for (const auto& [words, code] : kRules)
    if (text.find(words) != std::string::npos) return code;
  return "other";
}

ConnectionMetrics::ConnectionMetrics(const platform::RunLoop& clock, platform::Defaults& defaults, TelemetrySender send)
    : clock_(clock), defaults_(defaults), send_(std::move(send)), started_at_(clock.uptime()) {}

void ConnectionMetrics::markFirstFrame() {
  if (!first_frame_at_) first_frame_at_ = clock_.uptime();
}

void ConnectionMetrics::sample(std::optional<signalling::NetworkRoute> route, std::optional<std::int64_t> round_trip_ms,
                               std::optional<std::int64_t> fps) {
  if (route) ++route_seconds_[*route];
  if (round_trip_ms && round_trips_.size() < kMaxSamples) round_trips_.push_back(*round_trip_ms);
  if (fps && *fps > 0 && frame_rates_.size() < kMaxSamples) frame_rates_.push_back(*fps);
}

void ConnectionMetrics::finish(Outcome outcome, const std::optional<std::string>& failure, const std::string& platform) {
  if (is_finished_) return;
  is_finished_ = true;
  if (!is_sharing_enabled(defaults_)) return;
  if (send_) send_(report(outcome, failure, platform), kConnectionPath);
}

core::Json ConnectionMetrics::report(Outcome outcome, const std::optional<std::string>& failure,
                                     const std::string& platform) const {
  using signalling::NetworkRoute;
  const double now = clock_.uptime();
  const auto seconds_on = [this](NetworkRoute route) {
    const auto it = route_seconds_.find(route);
    return it == route_seconds_.end() ? std::int64_t{0} : it->second;
  };

  core::Json report = core::Json::object();
  report["id"] = id_.text();
  report["install_id"] = telemetryInstallID(defaults_);
  report["platform"] = platform;
  report["app_version"] = telemetryAppVersion();
  report["outcome"] = std::string(rawValue(outcome));
  report["local_s"] = seconds_on(NetworkRoute::local);
  report["internet_s"] = seconds_on(NetworkRoute::internet);
  report["relay_s"] = seconds_on(NetworkRoute::relay);
  report["network_switches"] = network_switches_;
  if (outcome == Outcome::failed) report["failure"] = failure.value_or("other");
  if (first_frame_at_) {
    report["setup_ms"] = truncated((*first_frame_at_ - started_at_) * 1000.0);
    report["duration_s"] = truncated(now - *first_frame_at_);
  }
  if (!route_seconds_.empty()) {
    const auto top = std::max_element(route_seconds_.begin(), route_seconds_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    report["route"] = std::string(signalling::rawValue(top->first));
  }
  if (!round_trips_.empty()) {
    report["rtt_median_ms"] = *percentile(round_trips_, 0.5);
    report["rtt_p90_ms"] = *percentile(round_trips_, 0.9);
  }
  if (!frame_rates_.empty()) report["fps_median"] = *percentile(frame_rates_, 0.5);
  if (diagnosis_ && diagnosis_->local) {
    report["viewer_interface"] = diagnosis_->local->interface;
    report["viewer_outlook"] = std::string(outlookRawValue(diagnosis_->local->outlook()));
  }
  if (diagnosis_ && diagnosis_->remote) {
    report["mac_interface"] = diagnosis_->remote->interface;
    report["mac_outlook"] = std::string(outlookRawValue(diagnosis_->remote->outlook()));
  }
  return report;
}

}  // namespace kv::backend
