#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/date.h"
#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_event_data_object.h"
#include "quenda/VelloranDataTransport/vdtcor_log_source_metrics.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_metadata.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_metadata.h"

namespace kv::quenda {

// The mapping ID of the client-metrics event.
inline constexpr const char* kVDTCORMetricsMappingID = "1710";

// The counts of one collection window, sent as the client-metrics message.
class VDTCORMetrics : public VDTCOREventDataObject {
 public:
  VDTCORMetrics() = default;
  VDTCORMetrics(Date collectionStartDate, Date collectionEndDate, VDTCORLogSourceMetrics logSourceMetrics,
                std::uint64_t currentCacheSize, std::uint64_t maxCacheSize, std::string bundleID);
  // The window from the stored start to `end`, with the store's sizes and the main bundle's ID.
  static VDTCORMetrics metricsWithMetricsMetadata(const VDTCORMetricsMetadata& metadata,
                                                  const VDTCORStorageMetadata& storage, Date end);

  Date collectionStartDate;
  Date collectionEndDate;
  VDTCORLogSourceMetrics logSourceMetrics;
  std::uint64_t currentCacheSize = 0;
  std::uint64_t maxCacheSize = 0;
  std::string bundleID;

  // The encoded message, or nothing when it cannot be encoded.
  std::optional<Bytes> encoded() const;
  // The encoded message (empty when it cannot be encoded).
  Bytes transportBytes() const override;

  std::string description() const;
  friend bool operator==(const VDTCORMetrics& a, const VDTCORMetrics& b);
};

// Milliseconds since 1970 of the date's whole seconds (the fraction is dropped), clamped to the
// 64-bit range.
std::int64_t VDTLBTWholeSecondsInMillis(Date date);

// An event of mapping ID "1710" for `target` carrying `metrics`.
std::optional<VDTCOREvent> VDTCOREventWithMetrics(const VDTCORMetrics& metrics, long target);

}  // namespace kv::quenda
