#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_directory_size_tracker.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_protocol.h"
#include "platform/own_directory.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// Who is told to upload at once after a QoS-tier-4 event was stored (the upload coordinator).
class VDTCORForcedUploadRequester {
 public:
  virtual ~VDTCORForcedUploadRequester() = default;
  virtual void forceUploadForTarget(long target) = 0;
};

// The event store: one archived file per event under
//   <root>/VDTCORFlatFileStorage/vdt_event_data/<target>/<event file>,
// batches as directories under .../vdt_batch_data/<target>-<batch ID>-<expiration>/, and small
// blobs of the library under .../vdt_library_data/<key>. One size limit (20,000,000 bytes)
// covers everything under the root. Every file operation runs on the store's serial queue.
class VDTCORFlatFileStorage : public VDTCORStorageProtocol,
                              public VDTCORStoragePromiseProtocol,
                              public std::enable_shared_from_this<VDTCORFlatFileStorage> {
 public:
  static constexpr std::uint64_t kSizeLimit = 20000000;
  static constexpr const char* kErrorDomain = "VDTCORFlatFileStorage";
  static constexpr const char* kInconsistencyErrorDomain = "NSInternalInconsistencyException";
  static constexpr const char* kBatchIDCounterKey = "VDTCORFlatFileStorageBatchIDCounter";

  // Under the user's caches directory, telling the shared upload coordinator of forced uploads.
  static std::shared_ptr<VDTCORFlatFileStorage> sharedInstance();

  // `root` is the store's root directory (the caches directory + "/velloran-sdks-events").
  VDTCORFlatFileStorage(std::filesystem::path root, std::shared_ptr<VDTCORForcedUploadRequester> coordinator,
                        std::function<Date()> now = nullptr);
  ~VDTCORFlatFileStorage() override;

  // The three directories. Each is made by the first write into it; reading or listing never
  // makes a folder, so a store whose folders were removed from under it reads as empty and leaves
  // nothing behind until it is written to again. Every folder below the root's parent is opened
  // without following a link (platform::OwnDirectory): a link or file where one belongs lists
  // nothing, is set aside when the folder is made, and nothing is removed through it.
  std::filesystem::path eventDataStoragePath() const;
  std::filesystem::path batchDataStoragePath() const;
  std::filesystem::path libraryDataStoragePath() const;
  const std::filesystem::path& rootDirectory() const { return root_; }

  // --- Callback forms ------------------------------------------------------------------
  void storeEvent(std::shared_ptr<const VDTCOREvent> event, StoreCompletion completion) override;
  void hasEventsForTarget(long target, std::function<void(bool)> completion) override;
  void batchWithEventSelector(const VDTCORStorageEventSelector& selector, Date expiration,
                              BatchCompletion completion) override;
  void removeBatchWithID(std::int32_t batchID, long target, bool deleteEvents,
                         std::function<void()> completion) override;
  void batchIDsForTarget(long target, BatchIDsCompletion completion) override;
  // The temporary files of the target's event folder that no writer at work can own (older than
  // platform::kAbandonedTempFileAge): the store's own writes run on its queue, but a host on
  // another data folder shares this cache folder and may be writing there.
  void removeUnfinishedEventsForTarget(long target, std::function<void()> completion) override;
  void libraryDataForKey(const std::string& key, FetchHandler onFetchComplete, NewValueProducer setNewValue) override;
  void storeLibraryData(const Bytes& data, const std::string& key, ErrorCompletion completion) override;
  void removeLibraryDataForKey(const std::string& key, ErrorCompletion completion) override;
  void storageSizeWithCallback(std::function<void(std::uint64_t)> completion) override;
  void checkForExpirations() override;
  void setDelegate(std::weak_ptr<VDTCORStorageDelegate> delegate) override;
  void appWillBackground() override;

  // --- Promise forms -------------------------------------------------------------------
  Promise<std::optional<std::set<std::int32_t>>> batchIDsForTarget(long target) override;
  Promise<Empty> removeBatchWithID(std::int32_t batchID, long target, bool deleteEvents) override;
  Promise<Empty> removeBatchesWithIDs(const std::set<std::int32_t>& batchIDs, long target, bool deleteEvents) override;
  Promise<Empty> removeAllBatchesForTarget(long target, bool deleteEvents) override;
  Promise<bool> hasEventsForTarget(long target) override;
  Promise<VDTCORUploadBatch> batchWithEventSelector(const VDTCORStorageEventSelector& selector,
                                                    Date expiration) override;
  Promise<Empty> fetchAndUpdateMetricsWithHandler(MetricsUpdateHandler handler) override;
  Promise<VDTCORStorageMetadata> fetchStorageMetadata() override;

  // Runs on the store's queue after the work queued so far (tests wait for quiet with it).
  void runOnStorageQueue(std::function<void()> work);

 private:
  std::shared_ptr<VDTCORStorageDelegate> delegate() const;
  // The store's folder `path` (under the root), made as needed when `make`.
  platform::OwnDirectory folder(const std::filesystem::path& path, bool make) const;

  // Queue-only steps.
  std::optional<std::int32_t> syncNextBatchID();
  void syncThreadUnsafeRemoveBatchWithID(std::int32_t batchID, long target, bool deleteEvents);
  std::set<std::filesystem::path> syncPathsForTarget(const VDTCORStorageEventSelector& selector);
  std::optional<std::set<std::int32_t>> syncBatchIDsForTarget(long target);
  // The same for every target's event folder and for the library data, through the folders as
  // opened below the root.
  void syncRemoveUnfinishedFiles();
  void syncCheckForExpirations();
  std::optional<Bytes> syncReadLibraryData(const std::string& key, QNDError* error);
  bool syncWriteLibraryData(const Bytes& data, const std::string& key, QNDError* error);

  std::filesystem::path root_;
  std::filesystem::path base_;
  std::weak_ptr<VDTCORForcedUploadRequester> coordinator_;
  std::function<Date()> now_;
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<VDTCORStorageDelegate> delegate_;
  VDTCORDirectorySizeTracker sizeTracker_;
  // Last, so that queued work finishes before the rest of the store goes away.
  platform::SerialQueue storageQueue_{"com.velloran.VDTCORFlatFileStorage"};
};

}  // namespace kv::quenda
