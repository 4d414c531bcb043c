#pragma once

#include <functional>
#include <memory>

#include "quenda/VelloranDataTransport/vdtcor_metrics_controller_protocol.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_protocol.h"

namespace kv::quenda {

// Counts lost events per log source and reason in the store's library data and hands the
// counts to the uploader. Every read and write of the counts runs on the store's queue, so
// drops, takes and offers never overlap.
class VDTCORMetricsController : public VDTCORMetricsControllerProtocol {
 public:
  // Over the shared store.
  static std::shared_ptr<VDTCORMetricsController> sharedInstance();

  explicit VDTCORMetricsController(std::shared_ptr<VDTCORStoragePromiseProtocol> storage,
                                   std::function<Date()> now = nullptr);

  Promise<Empty> logEventsDroppedForReason(long reason, const VDTCOREventSet& events) override;
  Promise<VDTCORMetrics> getAndResetMetrics() override;
  Promise<Empty> offerMetrics(const std::optional<VDTCORMetrics>& metrics) override;

  void storageDidRemoveExpiredEvents(VDTCORStorageProtocol& storage, const VDTCOREventSet& events) override;
  void storageDidDropEvent(VDTCORStorageProtocol& storage, const VDTCOREvent& event) override;

 private:
  std::shared_ptr<VDTCORStoragePromiseProtocol> storage_;
  std::function<Date()> now_;
};

}  // namespace kv::quenda
