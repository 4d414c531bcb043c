/*
 * Counts dropped events by mapping ID and by drop reason, merges two such tallies, and renders a
 * tally as text. metricsWithEvents adds one count per event under the given reason. Merging adds
 * the counts pair by pair and caps each sum at the long long maximum.
 */
#include "quenda/VelloranDataTransport/vdtcor_log_source_metrics.h"

#include <limits>

#include <fmt/format.h>

namespace kv::quenda {

VDTCORLogSourceMetrics VDTCORLogSourceMetrics::metricsWithEvents(const VDTCOREventSet& events, long reason) {
  VDTCORLogSourceMetrics metrics;
  for (const VDTCOREvent& event : events) {
    // Events with an empty mapping ID have no key, so they are left uncounted; three events mapped
    // to A under reason 2 give {A: {2: 3}}.
    if (event.mappingID().empty()) continue;
    ++metrics.droppedEventCounterByLogSource[event.mappingID()][reason];
  }
  return metrics;
}

VDTCORLogSourceMetrics VDTCORLogSourceMetrics::logSourceMetricsByMergingWithLogSourceMetrics(
    const VDTCORLogSourceMetrics& other) const {
  VDTCORLogSourceMetrics merged = *this;
  for (const auto& [source, reasons] : other.droppedEventCounterByLogSource) {
    auto& into = merged.droppedEventCounterByLogSource[source];
    for (const auto& [reason, count] : reasons) {
      long long& total = into[reason];
      // A sum that overflows is held at the maximum instead of wrapping to a negative count.
      if (__builtin_add_overflow(total, count, &total)) total = std::numeric_limits<long long>::max();
    }
  }
  return merged;
}

std::string VDTCORLogSourceMetrics::description() const {
  std::string map = "{";
  for (const auto& [source, reasons] : droppedEventCounterByLogSource) {
    map += fmt::format(" {}: {{", source);
    // For {A: {2: 3}}, the result is "VDTCORLogSourceMetrics { A: { 2: 3; }; }".
    for (const auto& [reason, count] : reasons) map += fmt::format(" {}: {};", reason, count);
    map += " };";
  }
  map += " }";
  return fmt::format("{} {}", "VDTCORLogSourceMetrics", map);
}

}  // namespace kv::quenda
