#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "platform/date.h"
#include "quenda/VelloranDataTransport/vdtcor_log_source_metrics.h"

namespace kv::quenda {

// The counting state kept in the store's library data under "metrics_metadata".
struct VDTCORMetricsMetadata {
  static constexpr const char* kClassName = "VDTCORMetricsMetadata";
  static constexpr const char* kLibraryDataKey = "metrics_metadata";

  Date collectionStartDate;
  VDTCORLogSourceMetrics logSourceMetrics;

  static VDTCORMetricsMetadata metadataWithCollectionStartDate(Date start, VDTCORLogSourceMetrics metrics) {
    return VDTCORMetricsMetadata{start, std::move(metrics)};
  }

  std::optional<Bytes> archive() const;
  // Nothing when the bytes are not a well-formed archive of this class.
  static std::optional<VDTCORMetricsMetadata> unarchive(const Bytes& bytes);

  friend bool operator==(const VDTCORMetricsMetadata&, const VDTCORMetricsMetadata&) = default;
};

}  // namespace kv::quenda
