#pragma once

#include <map>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_event.h"

namespace kv::quenda {

// Lost events counted per log source (mapping ID) and drop reason.
struct VDTCORLogSourceMetrics {
  using Counts = std::map<std::string, std::map<long, long long>>;
  Counts droppedEventCounterByLogSource;

  static VDTCORLogSourceMetrics metrics() { return {}; }
  // One count per event with a non-empty mapping ID, under `reason`.
  static VDTCORLogSourceMetrics metricsWithEvents(const VDTCOREventSet& events, long reason);
  // The union of both, counts of the same source and reason added (saturating).
  VDTCORLogSourceMetrics logSourceMetricsByMergingWithLogSourceMetrics(const VDTCORLogSourceMetrics& other) const;

  std::string description() const;
  friend bool operator==(const VDTCORLogSourceMetrics&, const VDTCORLogSourceMetrics&) = default;
};

}  // namespace kv::quenda
