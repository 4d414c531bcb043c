// The promise forms of the event store, each built on its callback form.

#include <memory>

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_metadata.h"
#include "quenda/core/promise_combine.h"

namespace kv::quenda {

// The set from the callback form is passed through unchanged, so an absent set (nullopt) fulfills
// the promise rather than rejecting it.
Promise<std::optional<std::set<std::int32_t>>> VDTCORFlatFileStorage::batchIDsForTarget(long target) {
  auto promise = Promise<std::optional<std::set<std::int32_t>>>::pendingOn(storageQueue_);
  batchIDsForTarget(target, [promise](std::optional<std::set<std::int32_t>> ids) { promise.fulfill(std::move(ids)); });
  return promise;
}

Promise<Empty> VDTCORFlatFileStorage::removeBatchWithID(std::int32_t batchID, long target, bool deleteEvents) {
  auto promise = Promise<Empty>::pendingOn(storageQueue_);
  // The callback form reports no outcome, so the promise fulfills with Empty as soon as that
  // removal's completion runs.
  removeBatchWithID(batchID, target, deleteEvents, [promise] { promise.fulfill(Empty{}); });
  return promise;
}

Promise<Empty> VDTCORFlatFileStorage::removeBatchesWithIDs(const std::set<std::int32_t>& batchIDs, long target,
                                                           bool deleteEvents) {
  std::vector<PromiseInput<Empty>> removals;
  // Every removal is started before any is waited on; for IDs {3, 7}, two removeBatchWithID calls
  // are issued and all() waits for both.
  for (const std::int32_t id : batchIDs) removals.emplace_back(removeBatchWithID(id, target, deleteEvents));
  // The vector of Empty results carries nothing, so it collapses into a single Empty.
  return all(storageQueue_, removals).then(storageQueue_, [](const std::vector<Empty>&) { return Empty{}; });
}

Promise<Empty> VDTCORFlatFileStorage::removeAllBatchesForTarget(long target, bool deleteEvents) {
  // Holding self keeps the store alive until the continuation runs after the IDs are listed.
  auto self = shared_from_this();
  return batchIDsForTarget(target).then(
      storageQueue_, [self, target, deleteEvents](const std::optional<std::set<std::int32_t>>& ids) {
        // An absent or empty ID set resolves at once without issuing any removal.
        if (!ids || ids->empty()) return Promise<Empty>::resolved(Empty{});
        return self->removeBatchesWithIDs(*ids, target, deleteEvents);
      });
}

Promise<bool> VDTCORFlatFileStorage::hasEventsForTarget(long target) {
  auto promise = Promise<bool>::pendingOn(storageQueue_);
  hasEventsForTarget(target, [promise](bool found) { promise.fulfill(found); });
  return promise;
}

Promise<VDTCORUploadBatch> VDTCORFlatFileStorage::batchWithEventSelector(const VDTCORStorageEventSelector& selector,
                                                                         Date expiration) {
  auto promise = Promise<VDTCORUploadBatch>::pendingOn(storageQueue_);
  batchWithEventSelector(selector, expiration,
                         [promise](std::optional<std::int32_t> id, std::optional<VDTCOREventSet> events) {
                           // A missing ID or a missing event set both reject with code -1, so the
                           // caller sees a failure and not an empty batch.
                           if (!id || !events) {
                             promise.reject(QNDError::withFailureReason(kErrorDomain, -1,
                                                                        "There are no events for the selector."));
                             return;
                           }
                           promise.fulfill(VDTCORUploadBatch{*id, std::move(*events)});
                         });
  return promise;
}

Promise<Empty> VDTCORFlatFileStorage::fetchAndUpdateMetricsWithHandler(MetricsUpdateHandler handler) {
  auto promise = Promise<Empty>::pendingOn(storageQueue_);
  // Reading, the handler call and the write run as one queued task, so no other store work can
  // touch the metrics blob between the read and the write.
  storageQueue_.post([self = shared_from_this(), handler = std::move(handler), promise] {
    QNDError error;
    std::optional<Bytes> stored = self->syncReadLibraryData(VDTCORMetricsMetadata::kLibraryDataKey, &error);
    std::optional<VDTCORMetricsMetadata> fetched;
    std::optional<QNDError> fetch_error;
    // Stored bytes that fail to unarchive become a domain error; a failed read passes the read's
    // own error to the handler.
    if (stored) {
      fetched = VDTCORMetricsMetadata::unarchive(*stored);
      if (!fetched) fetch_error = QNDError::withFailureReason(kErrorDomain, -1, "The metrics metadata is unreadable.");
    } else {
      fetch_error = error;
    }
    // With no handler, or a handler that returns nullopt, the stored value is left as it was.
    std::optional<VDTCORMetricsMetadata> next = handler ? handler(fetched, fetch_error) : std::nullopt;
    // A write happens only when the new value differs from the fetched one. An archive that fails
    // or a write that fails is only logged, and the promise still fulfills.
    if (next && next != fetched) {
      if (std::optional<Bytes> archive = next->archive()) {
        QNDError write_error;
        if (!self->syncWriteLibraryData(*archive, VDTCORMetricsMetadata::kLibraryDataKey, &write_error)) {
          VDTCORLogDebug("Error writing new value in libraryDataForKey: {}", write_error.localizedDescription());
        }
      }
    }
    promise.fulfill(Empty{});
  });
  return promise;
}

Promise<VDTCORStorageMetadata> VDTCORFlatFileStorage::fetchStorageMetadata() {
  auto promise = Promise<VDTCORStorageMetadata>::pendingOn(storageQueue_);
  storageSizeWithCallback([promise](std::uint64_t size) {
    // The measured size is paired with the fixed 20,000,000-byte limit.
    promise.fulfill(VDTCORStorageMetadata::metadataWithCurrentCacheSize(size, kSizeLimit));
  });
  return promise;
}

}  // namespace kv::quenda
