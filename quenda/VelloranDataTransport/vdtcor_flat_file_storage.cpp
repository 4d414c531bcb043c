/*
 * Keeps events, batches and small library values as files under root/VDTCORFlatFileStorage, and
 * does all file work on one serial queue. Public methods post closures that hold shared_from_this,
 * so the storage outlives its queued work. They report through callbacks, while sync* helpers
 * assume they already run on that queue. A stored event is one file in its target's folder, with
 * its routing data encoded in the filename. Batching renames the files into a batch folder.
 * Removing a batch either deletes them or renames them back, and expiry does the same for old
 * batches. The size tracker caches the total for the size limit and is adjusted or reset after
 * each change.
 */
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"

#include <cstring>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_archive.h"
#include "quenda/VelloranDataTransport/vdtcor_assert.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_event_archive.h"
#include "quenda/VelloranDataTransport/vdtcor_platform.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_paths.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_coordinator.h"

namespace kv::quenda {
namespace fs = std::filesystem;
namespace {

// The event folder holds one subfolder per target, named by the target number.
constexpr const char* kEventDataDirectory = "vdt_event_data";
constexpr const char* kBatchDataDirectory = "vdt_batch_data";
constexpr const char* kLibraryDataDirectory = "vdt_library_data";

// Inconsistency errors all carry code -1 in their own domain.
QNDError inconsistencyError(const std::string& reason) {
  return QNDError::withFailureReason(VDTCORFlatFileStorage::kInconsistencyErrorDomain, -1, reason);
}

QNDError storageError(long code, const std::string& reason) {
  return QNDError::withFailureReason(VDTCORFlatFileStorage::kErrorDomain, code, reason);
}

// A name with a leading dot counts as hidden, and hidden entries are skipped wherever a listing
// below checks this.
bool isHidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

// The entries of a folder (nothing when it cannot be opened, with `ec` set).
std::vector<fs::path> listDirectory(const platform::OwnDirectory& folder, std::error_code& ec) {
  // Each entry is returned as a full path built from the folder's path and the entry name.
  std::vector<fs::path> entries;
  if (!folder) {
    ec = std::error_code(folder.error(), std::generic_category());
    return entries;
  }
  for (const platform::OwnDirectory::Entry& entry : folder.entries()) entries.push_back(folder.path() / entry.name);
  return entries;
}

std::uint64_t fileSize(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // Any error gives 0, so a missing file subtracts nothing from the tracked total.
  return ec ? 0 : size;
}

Bytes encodeCounter(std::int32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);  // host byte order, as the counter was always kept
  return bytes;
}

}  // namespace

std::shared_ptr<VDTCORFlatFileStorage> VDTCORFlatFileStorage::sharedInstance() {
  // The heap-held pointer is never deleted, so the shared instance stays valid even during static
  // destruction at exit.
  static auto* storage = new std::shared_ptr<VDTCORFlatFileStorage>(std::make_shared<VDTCORFlatFileStorage>(
      VDTCORRootDirectory(), VDTCORUploadCoordinator::sharedInstanceAsRequester()));
  return *storage;
}

VDTCORFlatFileStorage::VDTCORFlatFileStorage(fs::path root, std::shared_ptr<VDTCORForcedUploadRequester> coordinator,
                                             std::function<Date()> now)
    : root_(std::move(root)),
      base_(root_ / "VDTCORFlatFileStorage"),
      coordinator_(coordinator),
      now_(now ? std::move(now) : std::function<Date()>(VDTCORNow)),
      sizeTracker_(root_) {
  // Only the root is created here; the inner folders are made when first written.
  VDTCORAssert(static_cast<bool>(folder(root_, true)), "There was an error creating VDT's path");
  // Before anything of this run is written (the queue runs it first): the files a run left
  // half-written, stopped or killed in the middle of a write, once old enough that no writer at
  // work can own them (a host on another data folder shares this cache folder). They are never
  // listed, sent or counted, so nothing else would ever take them away.
  storageQueue_.post([this] { syncRemoveUnfinishedFiles(); });
}

platform::OwnDirectory VDTCORFlatFileStorage::folder(const fs::path& path, bool make) const {
  const fs::path parent = root_.parent_path();
  // Paths are expressed relative to the root's parent. With root /a/b, the path /a/b/X/Y becomes
  // b/X/Y under /a, and the flag chooses make or open.
  const fs::path below = path.lexically_relative(parent);
  return make ? platform::OwnDirectory::make(parent, below) : platform::OwnDirectory::open(parent, below);
}

VDTCORFlatFileStorage::~VDTCORFlatFileStorage() = default;

fs::path VDTCORFlatFileStorage::eventDataStoragePath() const { return base_ / kEventDataDirectory; }
fs::path VDTCORFlatFileStorage::batchDataStoragePath() const { return base_ / kBatchDataDirectory; }
fs::path VDTCORFlatFileStorage::libraryDataStoragePath() const { return base_ / kLibraryDataDirectory; }

void VDTCORFlatFileStorage::setDelegate(std::weak_ptr<VDTCORStorageDelegate> delegate) {
  std::lock_guard lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<VDTCORStorageDelegate> VDTCORFlatFileStorage::delegate() const {
  std::lock_guard lock(delegate_mutex_);
  return delegate_.lock();
}

void VDTCORFlatFileStorage::runOnStorageQueue(std::function<void()> work) {
  // Capturing shared_from_this keeps the storage alive until the work has run.
  storageQueue_.post([self = shared_from_this(), work = std::move(work)] { work(); });
}

// --- Storing --------------------------------------------------------------------------------

void VDTCORFlatFileStorage::storeEvent(std::shared_ptr<const VDTCOREvent> event, StoreCompletion completion) {
  if (event) VDTCORLogDebug("Saving event: {}", event->description());
  // Without a caller's completion, a logging one is used, so the paths below can call it
  // unconditionally.
  if (!completion) {
    completion = [event](bool written, std::optional<QNDError> error) {
      VDTCORLogDebug("event {} stored. success:{} error:{}", event ? event->description() : "(none)",
                     written ? "YES" : "NO", error ? error->localizedDescription() : "(null)");
    };
  }
  // A non-null event with no serialised payload is refused too, because decoding a stored event
  // requires those bytes.
  if (!event || !event->serializedDataObjectBytes()) {
    VDTCORLogDebug("The event was nil, so it was not saved.");
    completion(false, inconsistencyError("The event was nil, so it was not saved."));
    return;
  }
  VDTCORApplication& application = VDTCORApplication::sharedApplication();
  // The task is begun on the calling thread before posting and ended on each exit path of the
  // closure.
  const VDTCORBackgroundIdentifier task = application.beginBackgroundTaskWithName("VDTStorage", nullptr);
  storageQueue_.post([self = shared_from_this(), event, completion = std::move(completion), task, &application] {
    // The filename carries target, ID, tier, expiration and mapping ID, so later listings filter
    // and expire by parsing names without reading files.
    const fs::path path = VDTCORPathForTarget(self->eventDataStoragePath(), event->target(), event->eventID(),
                                              event->qosTier(), event->expirationDate(), event->mappingID());
    QNDError error;
    std::optional<Bytes> archive = VDTCOREncodeArchive(VDTCOREventArchive::encode(*event), {}, &error);
    if (!archive) {
      completion(false, error);
      application.endBackgroundTask(task);
      return;
    }
    // With tracked total T, limit L and an archive of n bytes, the event is refused when T + n >
    // L.
    if (self->sizeTracker_.directoryContentSize() + archive->size() > kSizeLimit) {
      QNDError full = storageError(0, "Storage size limit has been reached.");
      if (auto delegate = self->delegate()) {
        VDTCORLogDebug("Delegate notified that event with mapping ID {} was dropped.", event->mappingID());
        // The delegate hears of the drop on the queue before the completion runs.
        delegate->storageDidDropEvent(*self, *event);
      }
      completion(false, full);
      application.endBackgroundTask(task);
      return;
    }
    const platform::OwnDirectory target = self->folder(path.parent_path(), true);
    if (!target) error = storageError(target.error(), "The event's folder cannot be made.");
    if (!target || !VDTCORWriteDataToFile(*archive, path, &error)) {
      completion(false, error);
      application.endBackgroundTask(task);
      return;
    }
    // The completion runs before the tracker update and the forced upload.
    completion(true, std::nullopt);
    self->sizeTracker_.fileWasAddedAtPath(path, archive->size());
    if (event->qosTier() == VDTCOREventQoSFast) {
      // The coordinator is held weakly; if it is gone, a fast-tier event simply waits for the
      // normal upload.
      if (auto coordinator = self->coordinator_.lock()) coordinator->forceUploadForTarget(event->target());
    }
    application.endBackgroundTask(task);
  });
}

// --- Queries --------------------------------------------------------------------------------

void VDTCORFlatFileStorage::hasEventsForTarget(long target, std::function<void(bool)> completion) {
  storageQueue_.post([self = shared_from_this(), target, completion = std::move(completion)] {
    const fs::path directory = self->eventDataStoragePath() / std::to_string(target);
    // The result is true as soon as the target's folder lists any entry.
    const bool found = !self->folder(directory, false).entries().empty();
    if (completion) completion(found);
  });
}

void VDTCORFlatFileStorage::storageSizeWithCallback(std::function<void(std::uint64_t)> completion) {
  if (!completion) return;
  storageQueue_.post([self = shared_from_this(), completion = std::move(completion)] {
    completion(self->sizeTracker_.directoryContentSize());
  });
}

std::set<fs::path> VDTCORFlatFileStorage::syncPathsForTarget(const VDTCORStorageEventSelector& selector) {
  std::set<fs::path> paths;
  const fs::path directory = eventDataStoragePath() / std::to_string(selector.selectedTarget);
  std::error_code ec;
  std::vector<fs::path> entries = listDirectory(folder(directory, false), ec);
  // A target that never stored anything has no folder; that is not an error and is not logged.
  if (ec == std::errc::no_such_file_or_directory) return paths;  // nothing was ever stored for it
  if (ec) {
    VDTCORLogDebug("There was an error reading the contents of the target path: {}", ec.message());
    return paths;
  }
  // An absent or empty set turns its filter off. The active filters combine, so a file must pass
  // every one.
  const bool filter_ids = selector.selectedEventIDs && !selector.selectedEventIDs->empty();
  const bool filter_mappings = selector.selectedMappingIDs && !selector.selectedMappingIDs->empty();
  const bool filter_tiers = selector.selectedQosTiers && !selector.selectedQosTiers->empty();
  for (const fs::path& entry : entries) {
    if (isHidden(entry)) continue;
    // With no filter, names are not parsed, so even a file whose name cannot be parsed gets
    // batched.
    if (!filter_ids && !filter_mappings && !filter_tiers) {
      paths.insert(entry);
      continue;
    }
    const std::optional<VDTCOREventComponents> components = VDTCOREventComponentsFromFilename(entry.filename().string());
    if (!components) {
      VDTCORLogDebug("There was an error reading the filename components: {}", entry.string());
      continue;
    }
    if (filter_ids && !selector.selectedEventIDs->count(components->eventID)) continue;
    if (filter_tiers && !selector.selectedQosTiers->count(components->qosTier)) continue;
    if (filter_mappings) {
      // Mapping IDs are percent-encoded in the filename and decoded before comparison; a name that
      // will not decode is skipped.
      const std::optional<std::string> mapping = VDTCORPercentDecode(components->mappingID);
      if (!mapping || !selector.selectedMappingIDs->count(*mapping)) continue;
    }
    paths.insert(entry);
  }
  return paths;
}

// --- Batches --------------------------------------------------------------------------------

std::optional<std::int32_t> VDTCORFlatFileStorage::syncNextBatchID() {
  std::optional<Bytes> stored = syncReadLibraryData(kBatchIDCounterKey, nullptr);
  std::int32_t next = 0;
  // The counter is four bytes in host order. A missing file leaves next at 0 silently; any other
  // length is logged and also restarts at 0.
  if (stored && stored->size() == 4) {
    std::memcpy(&next, stored->data(), 4);
  } else if (stored) {
    VDTCORLogDebug("The batch ID counter was malformed; counting again from 0.");
  }
  if (next < 0) next = 0;
  // Wraps to 0 rather than overflowing.
  const std::int32_t after = next == INT32_MAX ? 0 : next + 1;
  QNDError error;
  // For example, a stored 7 writes 8 and returns 7, while a stored INT32_MAX writes 0.
  if (!syncWriteLibraryData(encodeCounter(after), kBatchIDCounterKey, &error)) {
    // Handing the ID out without remembering it would give it out again next time.
    VDTCORLogDebug("Error writing new value in libraryDataForKey: {}", error.localizedDescription());
    return std::nullopt;
  }
  return next;
}

void VDTCORFlatFileStorage::batchWithEventSelector(const VDTCORStorageEventSelector& selector, Date expiration,
                                                   BatchCompletion completion) {
  storageQueue_.post([self = shared_from_this(), selector, expiration, completion = std::move(completion)] {
    const std::set<fs::path> paths = self->syncPathsForTarget(selector);
    // An ID is taken (and the counter written) only for a batch that can have events.
    const std::optional<std::int32_t> batch_id = paths.empty() ? std::nullopt : self->syncNextBatchID();
    if (!batch_id) {
      if (completion) completion(std::nullopt, std::nullopt);
      return;
    }
    VDTCOREventSet events;
    std::optional<fs::path> batch_directory;
    for (const fs::path& path : paths) {
      QNDError error;
      std::optional<Bytes> bytes = VDTCORReadFile(path, &error);
      // A file that cannot be read or unarchived is deleted and taken off the tracked total, so it
      // is not offered to a later batch.
      std::optional<VDTCOREvent> event = bytes ? VDTCOREventArchive::unarchive(*bytes) : std::nullopt;
      if (!event) {
        VDTCORLogDebug("Error deserializing event: {}", path.string());
        std::error_code ec;
        const std::uint64_t size = fileSize(path);
        if (fs::remove(path, ec)) self->sizeTracker_.fileWasRemovedAtPath(path, size);
        continue;
      }
      // The batch folder name, made once at the first good event, carries target, ID and the
      // caller's expiration. A batch with no good events therefore makes no folder.
      if (!batch_directory) {
        batch_directory = VDTCORBatchPathForTarget(self->batchDataStoragePath(), selector.selectedTarget, *batch_id,
                                                   expiration);
      }
      std::error_code ec;
      // Making the folder is repeated for every file, so a folder lost midway is made again.
      if (const platform::OwnDirectory batch = self->folder(*batch_directory, true); !batch) {
        ec = std::error_code(batch.error(), std::generic_category());
      } else {
        // Event and batch folders both lie under the tracked root, so a rename leaves the total
        // unchanged and the tracker is not touched.
        fs::rename(path, *batch_directory / path.filename(), ec);
      }
      if (ec) {
        // The file stays where it is; an upload of it now could never be confirmed.
        VDTCORLogDebug("An event file wasn't moveable into the batch directory: {}", ec.message());
        continue;
      }
      // Only events whose file actually moved join the batch.
      VDTCORInsertEvent(events, std::move(*event));
    }
    if (!completion) return;
    // If no file could be moved, the batch ID was still used up, but the caller gets nothing.
    if (events.empty()) {
      completion(std::nullopt, std::nullopt);
    } else {
      completion(batch_id, std::move(events));
    }
  });
}

// Every batch folder whose name matches both the ID and the target is handled, even when several
// such folders differ by expiration.
void VDTCORFlatFileStorage::syncThreadUnsafeRemoveBatchWithID(std::int32_t batchID, long target, bool deleteEvents) {
  const platform::OwnDirectory batches = folder(batchDataStoragePath(), false);
  std::error_code ec;
  std::vector<fs::path> entries = listDirectory(batches, ec);
  if (ec) {
    VDTCORLogDebug("Failed to find event file paths for batchID: {}, error: {}", batchID, ec.message());
    return;
  }
  for (const fs::path& directory : entries) {
    if (isHidden(directory)) continue;
    const std::optional<VDTCORBatchComponents> components =
        VDTCORBatchComponentsFromFilename(directory.filename().string());
    if (!components || components->batchID != batchID || components->target != target) continue;
    // To keep the events, each file is renamed back into its target's event folder, which is
    // created if needed.
    if (!deleteEvents) {
      const fs::path target_directory = eventDataStoragePath() / std::to_string(components->target);
      const platform::OwnDirectory events = folder(target_directory, true);
      std::vector<QNDError> failures;
      if (!events) failures.push_back(QNDError::withFailureReason(kErrorDomain, events.error(), "no events folder"));
      // When the event folder cannot be made, nothing is moved and that single failure keeps the
      // batch folder.
      for (const fs::path& file : events ? listDirectory(folder(directory, false), ec) : std::vector<fs::path>()) {
        std::error_code move_error;
        fs::rename(file, target_directory / file.filename(), move_error);
        if (move_error) {
          failures.push_back(QNDError::withFailureReason(kErrorDomain, move_error.value(), move_error.message()));
        }
      }
      if (!failures.empty()) {
        QNDError error = storageError(-1, "Some batched events could not be moved back.");
        error.underlying = std::make_shared<QNDError>(failures.front());
        VDTCORLogDebug("Error encountered whilst moving events back: {}", error.localizedDescription());
        // Removing the directory now would delete the events that stayed in it; the next
        // return of this batch (or its expiry) tries again.
        continue;
      }
      VDTCORLogDebug("Batched events at path: {} moved back to the storage: {}", directory.string(),
                     target_directory.string());
    }
    // The batch folder is removed with everything still in it, relative to the batch data folder.
    if (batches.removeTree(directory.filename().string()) != 0) {
      VDTCORLogDebug("Failed to remove batch at path: {}", directory.string());
    } else {
      VDTCORLogDebug("Batch removed at path: {}", directory.string());
    }
  }
  // The sizes of deleted files are not known here, so the cached total is dropped and walked again
  // on the next query.
  sizeTracker_.resetCachedSize();
}

void VDTCORFlatFileStorage::removeBatchWithID(std::int32_t batchID, long target, bool deleteEvents,
                                              std::function<void()> completion) {
  storageQueue_.post([self = shared_from_this(), batchID, target, deleteEvents, completion = std::move(completion)] {
    self->syncThreadUnsafeRemoveBatchWithID(batchID, target, deleteEvents);
    if (completion) completion();
  });
}

void VDTCORFlatFileStorage::removeUnfinishedEventsForTarget(long target, std::function<void()> completion) {
  storageQueue_.post([self = shared_from_this(), target, completion = std::move(completion)] {
    const platform::OwnDirectory events = self->folder(self->eventDataStoragePath() / std::to_string(target), false);
    // Only temporary files older than kAbandonedTempFileAge are removed, so a write in progress
    // elsewhere is left alone.
    platform::removeAbandonedTempFiles(events, platform::kAbandonedTempFileAge);
    if (completion) completion();
  });
}

void VDTCORFlatFileStorage::syncRemoveUnfinishedFiles() {
  const platform::OwnDirectory event_root = folder(eventDataStoragePath(), false);
  // Each visible target folder and then the library folder are swept.
  for (const platform::OwnDirectory::Entry& target : event_root.entries()) {
    if (!target.isDirectory() || isHidden(target.name)) continue;
    platform::removeAbandonedTempFiles(event_root.child(target.name), platform::kAbandonedTempFileAge);
  }
  platform::removeAbandonedTempFiles(folder(libraryDataStoragePath(), false), platform::kAbandonedTempFileAge);
}

std::optional<std::set<std::int32_t>> VDTCORFlatFileStorage::syncBatchIDsForTarget(long target) {
  std::error_code ec;
  std::vector<fs::path> entries = listDirectory(folder(batchDataStoragePath(), false), ec);
  // The result is nothing for an unreadable or empty batch folder, but an empty set when batches
  // exist and none belongs to this target.
  if (ec || entries.empty()) return std::nullopt;
  std::set<std::int32_t> ids;
  for (const fs::path& entry : entries) {
    if (isHidden(entry)) continue;
    const std::optional<VDTCORBatchComponents> components = VDTCORBatchComponentsFromFilename(entry.filename().string());
    if (components && components->target == target) ids.insert(components->batchID);
  }
  return ids;
}

void VDTCORFlatFileStorage::batchIDsForTarget(long target, BatchIDsCompletion completion) {
  storageQueue_.post([self = shared_from_this(), target, completion = std::move(completion)] {
    std::optional<std::set<std::int32_t>> ids = self->syncBatchIDsForTarget(target);
    if (completion) completion(std::move(ids));
  });
}

// --- Expiry ---------------------------------------------------------------------------------

void VDTCORFlatFileStorage::checkForExpirations() {
  storageQueue_.post([self = shared_from_this()] { self->syncCheckForExpirations(); });
}

void VDTCORFlatFileStorage::syncCheckForExpirations() {
  VDTCORLogDebug("Checking for expired events and batches");
  const Date now = now_();
  std::error_code ec;
  // Expired batches go first, and their events are moved back rather than deleted. Those events
  // are then judged by their own expiration in the same pass.
  for (const fs::path& directory : listDirectory(folder(batchDataStoragePath(), false), ec)) {
    if (isHidden(directory)) continue;
    const std::optional<VDTCORBatchComponents> components =
        VDTCORBatchComponentsFromFilename(directory.filename().string());
    // The expiration is taken from the folder name and compared with now_.
    if (components && components->expiration < now) {
      syncThreadUnsafeRemoveBatchWithID(components->batchID, components->target, false);
    }
  }

  VDTCOREventSet expired;
  const platform::OwnDirectory event_root = folder(eventDataStoragePath(), false);
  std::vector<fs::path> candidates;
  for (const platform::OwnDirectory::Entry& target : event_root.entries()) {
    if (!target.isDirectory() || isHidden(target.name)) continue;
    const platform::OwnDirectory events = event_root.child(target.name);
    for (const platform::OwnDirectory::Entry& entry : events.entries()) {
      // Only regular, visible files are considered, and expiry is read from the filename, so
      // selecting them needs no file reads.
      if (entry.type != S_IFREG || isHidden(entry.name)) continue;
      const std::optional<VDTCOREventComponents> components = VDTCOREventComponentsFromFilename(entry.name);
      if (components && components->expiration < now) candidates.push_back(events.path() / entry.name);
    }
  }
  for (const fs::path& path : candidates) {
    // A file is read only to report its event to the delegate. One that cannot be read is still
    // deleted but goes unreported.
    std::optional<Bytes> bytes = VDTCORReadFile(path, nullptr);
    std::optional<VDTCOREvent> event = bytes ? VDTCOREventArchive::unarchive(*bytes) : std::nullopt;
    if (!event) VDTCORLogDebug("Error deserializing event while checking for expired events: {}", path.string());
    std::error_code remove_error;
    fs::remove(path, remove_error);
    // A file that cannot be deleted stays for the next pass and is not reported as dropped.
    if (remove_error) {
      VDTCORLogDebug("There was an error deleting an expired item: {}", remove_error.message());
      continue;
    }
    VDTCORLogDebug("Item deleted because it expired: {}", path.string());
    if (event) VDTCORInsertEvent(expired, std::move(*event));
  }
  if (!expired.empty()) {
    // The delegate is told once, with every event removed in this pass.
    if (auto delegate = this->delegate()) {
      VDTCORLogDebug("Delegate notified that {} events were dropped.", expired.size());
      delegate->storageDidRemoveExpiredEvents(*this, expired);
    }
  }
  sizeTracker_.resetCachedSize();
}

// --- Library data ---------------------------------------------------------------------------

std::optional<Bytes> VDTCORFlatFileStorage::syncReadLibraryData(const std::string& key, QNDError* error) {
  return VDTCORReadFile(libraryDataStoragePath() / key, error);
}

bool VDTCORFlatFileStorage::syncWriteLibraryData(const Bytes& data, const std::string& key, QNDError* error) {
  const fs::path path = libraryDataStoragePath() / key;
  // The old size is measured before the overwrite, and a missing file gives 0. Replacing a 4-byte
  // value with 4 bytes therefore subtracts 4 and adds 4, leaving the total unchanged.
  const std::uint64_t old_size = fileSize(path);
  if (const platform::OwnDirectory library = folder(libraryDataStoragePath(), true); !library) {
    if (error) *error = storageError(library.error(), "The library data folder cannot be made.");
    return false;
  }
  if (!VDTCORWriteDataToFile(data, path, error)) return false;
  sizeTracker_.fileWasRemovedAtPath(path, old_size);
  sizeTracker_.fileWasAddedAtPath(path, data.size());
  return true;
}

void VDTCORFlatFileStorage::libraryDataForKey(const std::string& key, FetchHandler onFetchComplete,
                                              NewValueProducer setNewValue) {
  storageQueue_.post([self = shared_from_this(), key, onFetchComplete = std::move(onFetchComplete),
                      setNewValue = std::move(setNewValue)] {
    QNDError error;
    std::optional<Bytes> data = self->syncReadLibraryData(key, &error);
    // An error is passed only when the read gave nothing.
    if (onFetchComplete) onFetchComplete(data, data ? std::nullopt : std::optional<QNDError>(error));
    if (!setNewValue) return;
    std::optional<Bytes> value = setNewValue();
    // Returning nothing or empty bytes leaves the stored value as it is.
    if (!value || value->empty()) return;
    QNDError write_error;
    if (!self->syncWriteLibraryData(*value, key, &write_error)) {
      VDTCORLogDebug("Error writing new value in libraryDataForKey: {}", write_error.localizedDescription());
    }
  });
}

void VDTCORFlatFileStorage::storeLibraryData(const Bytes& data, const std::string& key, ErrorCompletion completion) {
  // Empty data is refused before queuing, so this completion runs on the calling thread.
  if (data.empty()) {
    if (completion) completion(inconsistencyError("Cannot store empty library data."));
    return;
  }
  storageQueue_.post([self = shared_from_this(), data, key, completion = std::move(completion)] {
    QNDError error;
    const bool written = self->syncWriteLibraryData(data, key, &error);
    if (completion) completion(written ? std::nullopt : std::optional<QNDError>(error));
  });
}

void VDTCORFlatFileStorage::removeLibraryDataForKey(const std::string& key, ErrorCompletion completion) {
  storageQueue_.post([self = shared_from_this(), key, completion = std::move(completion)] {
    const fs::path path = self->libraryDataStoragePath() / key;
    std::error_code ec;
    const std::uint64_t size = fileSize(path);
    // For a missing file, remove returns false without an error, so the completion gets no error
    // and the tracker is left as it was.
    const bool removed = fs::remove(path, ec);
    if (removed) self->sizeTracker_.fileWasRemovedAtPath(path, size);
    if (completion) {
      completion(ec ? std::optional<QNDError>(storageError(ec.value(), ec.message())) : std::nullopt);
    }
  });
}

void VDTCORFlatFileStorage::appWillBackground() {
  // The closure runs only after everything already queued, then begins and ends a background task
  // in one step.
  storageQueue_.post([] {
    VDTCORApplication& application = VDTCORApplication::sharedApplication();
    application.endBackgroundTask(application.beginBackgroundTaskWithName("VDTStorage", nullptr));
  });
}

}  // namespace kv::quenda
