// LiveStatistics: frame counting and the reading of the peer's statistics summary.

#include "app/session/live_statistics.h"

#include <cmath>
#include <limits>
#include <utility>

#include "app/session/session_texts.h"

namespace kv::session {

namespace {

// A statistic as a usable number: present, finite and within [low, high]; otherwise missing.
std::optional<double> statistic(const std::map<std::string, double>& summary, const char* key, double low,
                                double high) {
  const auto it = summary.find(key);
  if (it == summary.end() || !std::isfinite(it->second) || it->second < low || it->second > high) return std::nullopt;
  return it->second;
}

// Sizes and byte counts far beyond anything real are treated as garbage, and keep every
// conversion to an integer defined.
constexpr double kMaxDimension = 1'000'000;
constexpr double kMaxRoundTripSeconds = 3600;
constexpr double kMaxBytes = 9.0e15;  // below 2^53: counted exactly

}  // namespace

LiveStatistics::LiveStatistics(double now, Hooks hooks) : hooks_(std::move(hooks)) { state_.last_measurement = now; }

bool LiveStatistics::measure(double now) {
  const double elapsed = now - state_.last_measurement;
  if (elapsed < 1.0) return false;
  hooks_.captured_fps(static_cast<double>(state_.capture_count) / elapsed);
  state_.capture_count = 0;
  state_.last_measurement = now;
  return true;
}

void LiveStatistics::take(const std::map<std::string, double>& summary, double now, bool rerouting) {
  const auto width = statistic(summary, "outbound_width", 0, kMaxDimension);
  const auto height = statistic(summary, "outbound_height", 0, kMaxDimension);
  hooks_.encoded_size(width ? static_cast<std::int64_t>(*width) : 0, height ? static_cast<std::int64_t>(*height) : 0);

  if (const auto rtt = statistic(summary, "rtt_seconds", 0, kMaxRoundTripSeconds)) {
    hooks_.round_trip_ms(static_cast<std::int64_t>(std::round(*rtt * 1000)));
  }

  const auto route_kind = statistic(summary, "route_kind", -std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::max());
  if (route_kind && !rerouting) {
    if (*route_kind == 0) {
      hooks_.route(signalling::NetworkRoute::local, texts::kRouteLocal);
    } else if (*route_kind == 1) {
      hooks_.route(signalling::NetworkRoute::internet, texts::kRouteInternet);
    } else {
      hooks_.route(signalling::NetworkRoute::relay, texts::kRouteRelay);
    }
  }

  if (const auto bytes = statistic(summary, "outbound_bytes", 0, kMaxBytes)) {
    auto& last = state_.last_network_sample;
    if (last) {
      if (*bytes < last->bytes) {
        // A new connection counts from zero again: start measuring from here.
        last = LiveStatisticsState::NetworkSample{*bytes, now};
        return;
      }
      if (!(last->time < now)) return;
      hooks_.network_mbps((*bytes - last->bytes) * 8 / (now - last->time) / 1'000'000);
    }
    last = LiveStatisticsState::NetworkSample{*bytes, now};
  }
}

void LiveStatistics::reset() {
  state_.last_network_sample.reset();
  state_.capture_count = 0;
  hooks_.captured_fps(0);
  hooks_.encoded_size(0, 0);
  hooks_.network_mbps(0);
  hooks_.route(std::nullopt, "");
  hooks_.round_trip_ms(std::nullopt);
}

}  // namespace kv::session
