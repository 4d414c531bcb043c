#pragma once

#include <set>

#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_protocol.h"
#include "quenda/core/promise.h"

namespace kv::quenda {

// Counts lost events and hands the counts to the uploader.
class VDTCORMetricsControllerProtocol : public VDTCORStorageDelegate {
 public:
  virtual Promise<Empty> logEventsDroppedForReason(long reason, const VDTCOREventSet& events) = 0;
  // The counts so far (the counting starts again); rejected when nothing was ever counted.
  virtual Promise<VDTCORMetrics> getAndResetMetrics() = 0;
  // Takes back counts of a failed upload.
  virtual Promise<Empty> offerMetrics(const std::optional<VDTCORMetrics>& metrics) = 0;
};

}  // namespace kv::quenda
