#include "quenda/VelloranDataTransport/vdtcor_metrics_controller.h"

#include <mutex>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_event_drop_reason.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"

namespace kv::quenda {
namespace {

inline constexpr const char* kMetricsErrorDomain = "VDTCORMetricsController";

std::string describe(const std::optional<QNDError>& error) {
  return error ? error->localizedDescription() : std::string("no metrics metadata stored");
}

}  // namespace

std::shared_ptr<VDTCORMetricsController> VDTCORMetricsController::sharedInstance() {
  static auto* controller = new std::shared_ptr<VDTCORMetricsController>(
      std::make_shared<VDTCORMetricsController>(VDTCORFlatFileStorage::sharedInstance()));
  return *controller;
}

VDTCORMetricsController::VDTCORMetricsController(std::shared_ptr<VDTCORStoragePromiseProtocol> storage,
                                                 std::function<Date()> now)
    : storage_(std::move(storage)), now_(now ? std::move(now) : std::function<Date()>(VDTCORNow)) {}

Promise<Empty> VDTCORMetricsController::logEventsDroppedForReason(long reason, const VDTCOREventSet& events) {
  if (events.empty()) return Promise<Empty>::resolved(Empty{});
  const VDTCORLogSourceMetrics counted = VDTCORLogSourceMetrics::metricsWithEvents(events, reason);
  auto now = now_;
  return storage_->fetchAndUpdateMetricsWithHandler(
      [counted, now](const std::optional<VDTCORMetricsMetadata>& fetched,
                     const std::optional<QNDError>& error) -> std::optional<VDTCORMetricsMetadata> {
        if (fetched) {
          return VDTCORMetricsMetadata::metadataWithCollectionStartDate(
              fetched->collectionStartDate,
              fetched->logSourceMetrics.logSourceMetricsByMergingWithLogSourceMetrics(counted));
        }
        VDTCORLogDebug("Error fetching metrics metadata: {}", describe(error));
        return VDTCORMetricsMetadata::metadataWithCollectionStartDate(now(), counted);
      });
}

Promise<VDTCORMetrics> VDTCORMetricsController::getAndResetMetrics() {
  struct Taken {
    std::mutex mutex;
    std::optional<VDTCORMetricsMetadata> metadata;
  };
  auto taken = std::make_shared<Taken>();
  auto now = now_;
  auto storage = storage_;
  return storage_
      ->fetchAndUpdateMetricsWithHandler(
          [taken, now](const std::optional<VDTCORMetricsMetadata>& fetched,
                       const std::optional<QNDError>& error) -> std::optional<VDTCORMetricsMetadata> {
            if (!fetched) VDTCORLogDebug("Error fetching metrics metadata: {}", describe(error));
            {
              std::lock_guard lock(taken->mutex);
              taken->metadata = fetched;
            }
            return VDTCORMetricsMetadata::metadataWithCollectionStartDate(now(), VDTCORLogSourceMetrics::metrics());
          })
      .then([taken, storage](const Empty&) -> Promise<VDTCORStorageMetadata> {
        std::lock_guard lock(taken->mutex);
        if (!taken->metadata) {
          return Promise<VDTCORStorageMetadata>::rejected(QNDError::withFailureReason(
              kMetricsErrorDomain, -1, "There are no metrics to take: nothing was counted yet."));
        }
        return storage->fetchStorageMetadata();
      })
      .then([taken, now](const VDTCORStorageMetadata& storage_metadata) {
        std::lock_guard lock(taken->mutex);
        return VDTCORMetrics::metricsWithMetricsMetadata(*taken->metadata, storage_metadata, now());
      });
}

Promise<Empty> VDTCORMetricsController::offerMetrics(const std::optional<VDTCORMetrics>& metrics) {
  if (!metrics) return Promise<Empty>::resolved(Empty{});
  const VDTCORMetrics offered = *metrics;
  auto now = now_;
  return storage_->fetchAndUpdateMetricsWithHandler(
      [offered, now](const std::optional<VDTCORMetricsMetadata>& fetched,
                     const std::optional<QNDError>& error) -> std::optional<VDTCORMetricsMetadata> {
        if (fetched) {
          if (offered.collectionStartDate > fetched->collectionStartDate) return fetched;
          return VDTCORMetricsMetadata::metadataWithCollectionStartDate(
              offered.collectionStartDate,
              fetched->logSourceMetrics.logSourceMetricsByMergingWithLogSourceMetrics(offered.logSourceMetrics));
        }
        VDTCORLogDebug("Error fetching metrics metadata: {}", describe(error));
        const Date current = now();
        if (!(offered.collectionStartDate > current)) {
          return VDTCORMetricsMetadata::metadataWithCollectionStartDate(offered.collectionStartDate,
                                                                        offered.logSourceMetrics);
        }
        return VDTCORMetricsMetadata::metadataWithCollectionStartDate(current, VDTCORLogSourceMetrics::metrics());
      });
}

void VDTCORMetricsController::storageDidRemoveExpiredEvents(VDTCORStorageProtocol&, const VDTCOREventSet& events) {
  (void)logEventsDroppedForReason(VDTCOREventDropReasonExpired, events);
}

void VDTCORMetricsController::storageDidDropEvent(VDTCORStorageProtocol&, const VDTCOREvent& event) {
  (void)logEventsDroppedForReason(VDTCOREventDropReasonStorageFull, VDTCOREventSet{event});
}

}  // namespace kv::quenda
