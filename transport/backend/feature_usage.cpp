#include "transport/backend/feature_usage.h"

#include <algorithm>
#include <cmath>

#include "core/checked_round.h"
#include "transport/backend/connection_metrics.h"

namespace kv::backend {

std::string_view rawValue(FeatureUsage::Feature feature) {
  switch (feature) {
    case FeatureUsage::Feature::mirror: return "mirror";
    case FeatureUsage::Feature::locked_away: return "locked_away";
    case FeatureUsage::Feature::extra_screen: return "extra_screen";
  }
  return "mirror";
}

FeatureUsage::FeatureUsage(std::string platform, platform::Defaults& defaults, Send send)
    : platform_(std::move(platform)), defaults_(defaults), send_(std::move(send)) {}

FeatureUsage::FeatureUsage(std::string platform, platform::Defaults& defaults, const TelemetrySender& sender)
    : FeatureUsage(std::move(platform), defaults, [sender](const core::Json& report) {
        if (sender) sender(report, "v1/telemetry/feature");
      }) {}

void FeatureUsage::tick(std::optional<Feature> feature, std::optional<platform::Uuid> session_id,
                        std::optional<signalling::NetworkRoute> route, double now) {
  const bool goes_on = current_ && feature && *feature == current_->feature && session_id && *session_id == current_->session_id;
  if (!goes_on) end();
  if (!feature || !session_id) return;

  if (!current_) {
    current_ = Use{};
    current_->feature = *feature;
    current_->session_id = *session_id;
    current_->last_tick = now;
  }
  Use& use = *current_;

  // A clock that stalls, jumps or stops being a number counts at most kMaxTickSeconds, never
  // less than nothing, and never poisons the running totals.
  double delta = 0;
  if (std::isfinite(now)) {
    delta = std::isfinite(use.last_tick) ? now - use.last_tick : 0;
    use.last_tick = now;
  }
  delta = std::clamp(delta, 0.0, kMaxTickSeconds);
  use.seconds += delta;
  if (route) use.route_seconds[*route] += delta;

  if (use.seconds >= kFirstReportSeconds) {
    if (!use.last_sent_seconds) report(use, false);
    else if (use.seconds - *use.last_sent_seconds >= kReportPeriodSeconds) report(use, true);
  }
}

void FeatureUsage::finish() { end(); }

void FeatureUsage::end() {
  if (!current_) return;
  Use use = std::move(*current_);
  current_.reset();
  if (use.last_sent_seconds) report(use, true);
}

void FeatureUsage::report(Use& use, bool include_duration) {
  if (!ConnectionMetrics::is_sharing_enabled(defaults_)) return;
  use.last_sent_seconds = use.seconds;

  core::Json report = core::Json::object();
  report["id"] = use.id.text();
  report["install_id"] = telemetryInstallID(defaults_);
  report["session_id"] = use.session_id.text();
  report["platform"] = platform_;
  report["app_version"] = telemetryAppVersion();
  report["feature"] = std::string(rawValue(use.feature));
  if (include_duration) report["duration_s"] = core::truncatedToInt64(use.seconds).value_or(0);
  if (!use.route_seconds.empty()) {
    const auto top = std::max_element(use.route_seconds.begin(), use.route_seconds.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    report["route"] = std::string(signalling::rawValue(top->first));
  }
  if (send_) send_(report);
}

}  // namespace kv::backend
