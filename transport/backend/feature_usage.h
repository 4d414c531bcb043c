#pragma once

// How long a viewer uses each way of sharing, per session and per media route, reported while
// the use goes on (first at 5 counted seconds, then every 300) and once more when it ends.
// Reports go out only while the user has opted in to usage statistics.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire_json.h"
#include "platform/defaults.h"
#include "platform/encoding.h"
#include "transport/backend/telemetry.h"
#include "transport/signalling/network_route.h"

namespace kv::backend {

class FeatureUsage {
 public:
  enum class Feature { mirror, locked_away, extra_screen };

  using Send = std::function<void(const core::Json& report)>;

  static constexpr double kFirstReportSeconds = 5;
  static constexpr double kReportPeriodSeconds = 300;
  static constexpr double kMaxTickSeconds = 5;

  // `defaults` holds the opt-in and the install identifier and must outlive this; `send`
  // delivers each report.
  FeatureUsage(std::string platform, platform::Defaults& defaults, Send send);
  // Reports posted to the service's "v1/telemetry/feature" through `sender`.
  FeatureUsage(std::string platform, platform::Defaults& defaults, const TelemetrySender& sender);

  // About once a second: the feature in use and the session's identifier (either absent: no
  // use), the media route and a monotonic time in seconds. A time that is not finite counts
  // nothing.
  void tick(std::optional<Feature> feature, std::optional<platform::Uuid> session_id,
            std::optional<signalling::NetworkRoute> route, double now);
  // Ends the current use (its last report, when it had a first one).
  void finish();

  const std::string& platform() const { return platform_; }
  bool has_current_use() const { return current_.has_value(); }

 private:
  struct Use {
    platform::Uuid id = platform::Uuid::random();
    Feature feature;
    platform::Uuid session_id;
    double seconds = 0;
    std::map<signalling::NetworkRoute, double> route_seconds;
    double last_tick = 0;
    std::optional<double> last_sent_seconds;
  };

  void end();
  void report(Use& use, bool include_duration);

  std::string platform_;
  platform::Defaults& defaults_;
  Send send_;
  std::optional<Use> current_;
};

std::string_view rawValue(FeatureUsage::Feature feature);

}  // namespace kv::backend
