#pragma once

// The figures of one connection attempt, sent as one connection report when the attempt ends,
// and only when the user has opted in to usage statistics. The opt-in switch lives here too:
// it also governs the feature-use reports and crash reporting.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/wire_json.h"
#include "platform/defaults.h"
#include "platform/encoding.h"
#include "platform/run_loop.h"
#include "transport/backend/telemetry.h"
#include "transport/signalling/network_diagnosis.h"
#include "transport/signalling/network_route.h"

namespace kv::backend {

class ConnectionMetrics {
 public:
  enum class Outcome { connected, failed, cancelled };

  // The user-defaults key of the opt-in (a Bool; absent means off).
  static constexpr const char* sharing_key = "kestrelvane.share_connection_stats";
  static bool is_sharing_enabled(const platform::Defaults& defaults);
  static bool is_sharing_enabled();  // the process's user defaults
  // True once the user has chosen either way.
  static bool has_answered_sharing(const platform::Defaults& defaults);
  static bool has_answered_sharing();

  // The short code of a connection status text ("timeout", "declined", ...; "other").
  static std::string failureCode(const std::string& status_text);

  static constexpr std::size_t kMaxSamples = 7200;

  // `clock` gives the uptime (read now and at finish); `defaults` holds the opt-in and the
  // install identifier; `send` delivers the report. `clock` and `defaults` must outlive this.
  ConnectionMetrics(const platform::RunLoop& clock, platform::Defaults& defaults, TelemetrySender send);

  const platform::Uuid& id() const { return id_; }

  void markFirstFrame();
  // One observation a second: the route counts one second; the round trip is kept (any
  // value); the frame rate only when above 0. Each list keeps its first 7,200 samples.
  void sample(std::optional<signalling::NetworkRoute> route, std::optional<std::int64_t> round_trip_ms,
              std::optional<std::int64_t> fps);
  void noteNetworkSwitch() { ++network_switches_; }
  void update(const signalling::NetworkDiagnosis& diagnosis) { diagnosis_ = diagnosis; }

  // Ends the attempt; the first call sends the report when the opt-in is on, later calls do
  // nothing. `failure` is reported (or "other" without one) only for a failed outcome.
  void finish(Outcome outcome, const std::optional<std::string>& failure, const std::string& platform);

  // The report finish() would send now.
  core::Json report(Outcome outcome, const std::optional<std::string>& failure, const std::string& platform) const;

  const std::vector<std::int64_t>& round_trips() const { return round_trips_; }
  const std::vector<std::int64_t>& frame_rates() const { return frame_rates_; }

 private:
  const platform::RunLoop& clock_;
  platform::Defaults& defaults_;
  TelemetrySender send_;

  platform::Uuid id_ = platform::Uuid::random();
  double started_at_;
  std::optional<double> first_frame_at_;
  std::map<signalling::NetworkRoute, std::int64_t> route_seconds_;
  std::vector<std::int64_t> round_trips_;
  std::vector<std::int64_t> frame_rates_;
  std::int64_t network_switches_ = 0;
  std::optional<signalling::NetworkDiagnosis> diagnosis_;
  bool is_finished_ = false;
};

std::string_view rawValue(ConnectionMetrics::Outcome outcome);

// "good", "strict", "blocked" or "offline".
std::string_view outlookRawValue(signalling::DirectOutlook outlook);

}  // namespace kv::backend
