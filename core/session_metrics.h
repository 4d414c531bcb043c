#pragma once

// A viewing session's frame counters and rates, in a form both ends can exchange or store.
// No value is checked or limited.

#include <cstdint>
#include <optional>
#include <string>

#include "core/wire_json.h"

namespace kv::core {

struct SessionMetrics {
  std::uint64_t captured_frames = 0;
  std::uint64_t received_frames = 0;
  std::uint64_t presented_frames = 0;
  double fps = 0;
  std::string route_type;  // names the connection's route; any text
  std::optional<double> frame_age_ms;

  // Doubles compare as numbers (a NaN makes two records unequal); an absent frame age equals
  // only an absent one.
  bool operator==(const SessionMetrics&) const = default;

  // Throws JsonError for a non-finite fps or frame age.
  Json toJson() const;
  // The first five keys are required; "frame_age_ms" may be absent or null. Throws JsonError.
  static SessionMetrics fromJson(const Json& json);
};

}  // namespace kv::core
