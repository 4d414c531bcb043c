#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/bytes.h"
#include "platform/date.h"
#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_event_selector.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_metadata.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_batch.h"
#include "quenda/core/promise.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

class VDTCORStorageProtocol;
struct VDTCORMetricsMetadata;

// Hears of events the store lost: expired ones and those refused for want of space.
class VDTCORStorageDelegate {
 public:
  virtual ~VDTCORStorageDelegate() = default;
  virtual void storageDidRemoveExpiredEvents(VDTCORStorageProtocol& storage, const VDTCOREventSet& events) = 0;
  virtual void storageDidDropEvent(VDTCORStorageProtocol& storage, const VDTCOREvent& event) = 0;
};

// Where events wait for their upload. Every operation is queued on the store's own serial
// queue and completes there.
class VDTCORStorageProtocol {
 public:
  using StoreCompletion = std::function<void(bool wasWritten, std::optional<QNDError> error)>;
  using BatchCompletion = std::function<void(std::optional<std::int32_t> batchID, std::optional<VDTCOREventSet> events)>;
  using BatchIDsCompletion = std::function<void(std::optional<std::set<std::int32_t>> batchIDs)>;
  using ErrorCompletion = std::function<void(std::optional<QNDError> error)>;
  using FetchHandler = std::function<void(std::optional<Bytes> data, std::optional<QNDError> error)>;
  using NewValueProducer = std::function<std::optional<Bytes>()>;

  virtual ~VDTCORStorageProtocol() = default;

  virtual void storeEvent(std::shared_ptr<const VDTCOREvent> event, StoreCompletion completion) = 0;
  virtual void hasEventsForTarget(long target, std::function<void(bool)> completion) = 0;
  // Takes the selected events into a new batch that expires at `expiration`.
  virtual void batchWithEventSelector(const VDTCORStorageEventSelector& selector, Date expiration,
                                      BatchCompletion completion) = 0;
  // Deletes the batch of `target` (with its events), or returns its events to the store.
  virtual void removeBatchWithID(std::int32_t batchID, long target, bool deleteEvents,
                                 std::function<void()> completion) = 0;
  virtual void batchIDsForTarget(long target, BatchIDsCompletion completion) = 0;
  // Deletes what writers of `target`'s events left unfinished (a process stopped or killed while
  // it wrote one): such a file is never listed as an event, so neither a batch nor a deletion of
  // the waiting events would ever take it. For when every waiting event of the target goes.
  virtual void removeUnfinishedEventsForTarget(long /*target*/, std::function<void()> completion) {
    if (completion) completion();
  }
  virtual void libraryDataForKey(const std::string& key, FetchHandler onFetchComplete, NewValueProducer setNewValue) = 0;
  virtual void storeLibraryData(const Bytes& data, const std::string& key, ErrorCompletion completion) = 0;
  virtual void removeLibraryDataForKey(const std::string& key, ErrorCompletion completion) = 0;
  virtual void storageSizeWithCallback(std::function<void(std::uint64_t)> completion) = 0;
  // Deletes expired events (telling the delegate) and returns expired batches to the store.
  virtual void checkForExpirations() = 0;
  virtual void setDelegate(std::weak_ptr<VDTCORStorageDelegate> delegate) = 0;

  virtual void appWillBackground() {}
  virtual void appWillForeground() {}
  virtual void appWillTerminate() {}
};

// The store in promise form (promises settle on the store's queue).
class VDTCORStoragePromiseProtocol {
 public:
  using MetricsUpdateHandler = std::function<std::optional<VDTCORMetricsMetadata>(
      const std::optional<VDTCORMetricsMetadata>& fetched, const std::optional<QNDError>& error)>;

  virtual ~VDTCORStoragePromiseProtocol() = default;

  virtual Promise<std::optional<std::set<std::int32_t>>> batchIDsForTarget(long target) = 0;
  virtual Promise<Empty> removeBatchWithID(std::int32_t batchID, long target, bool deleteEvents) = 0;
  virtual Promise<Empty> removeBatchesWithIDs(const std::set<std::int32_t>& batchIDs, long target,
                                              bool deleteEvents) = 0;
  virtual Promise<Empty> removeAllBatchesForTarget(long target, bool deleteEvents) = 0;
  virtual Promise<bool> hasEventsForTarget(long target) = 0;
  // Rejected ("There are no events for the selector.") when nothing could be batched.
  virtual Promise<VDTCORUploadBatch> batchWithEventSelector(const VDTCORStorageEventSelector& selector,
                                                            Date expiration) = 0;
  // Reads the metrics metadata, lets `handler` produce the next one and stores it when it changed.
  virtual Promise<Empty> fetchAndUpdateMetricsWithHandler(MetricsUpdateHandler handler) = 0;
  virtual Promise<VDTCORStorageMetadata> fetchStorageMetadata() = 0;
};

}  // namespace kv::quenda
