// The event store on disk: names, the size limit, batches, their removal and return, expiry and
// library data.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_event_archive.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_paths.h"
#include "quenda/core/promise.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "testing/bad_files.h"
#include "testing/log_capture.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::Waiter;

// Fixed clock value handed to the store in SetUp; the helpers' default event and batch expiries
// are offsets from it, so expected names such as 1002-0-1750000600 (kNowUnix + 600) can be written
// out literally.
constexpr double kNowUnix = 1750000000;  // the store's clock in these tests

// Minimal data object whose transport bytes are exactly the bytes it was built with, so each test
// decides what the store archives.
class Payload : public VDTCOREventDataObject {
 public:
  explicit Payload(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes transportBytes() const override { return bytes_; }

 private:
  Bytes bytes_;
};

// Records every target the store asks to force-upload; the mutex guards the list because the store
// calls in from its own queue while the test reads from its thread.
class RecordingRequester : public VDTCORForcedUploadRequester {
 public:
  void forceUploadForTarget(long target) override {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  // Returns a copy taken under the lock, so the caller gets a snapshot that later requests cannot
  // change.
  std::vector<long> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  std::mutex mutex_;
  std::vector<long> targets_;
};

// Collects the events the store reports as expired or dropped; one mutex guards both lists against
// the store's queue writing while the test reads.
class RecordingDelegate : public VDTCORStorageDelegate {
 public:
  // Appends the whole reported set, so several expiry reports accumulate into one list.
  void storageDidRemoveExpiredEvents(VDTCORStorageProtocol&, const VDTCOREventSet& events) override {
    std::lock_guard lock(mutex_);
    expired_.insert(expired_.end(), events.begin(), events.end());
  }
  void storageDidDropEvent(VDTCORStorageProtocol&, const VDTCOREvent& event) override {
    std::lock_guard lock(mutex_);
    dropped_.push_back(event);
  }
  VDTCOREventSet expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  VDTCOREventSet dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  VDTCOREventSet expired_;
  VDTCOREventSet dropped_;
};

// Each test gets a fresh store rooted in its own temporary caches folder, with the fixed clock,
// the recording requester and the recording delegate wired in.
class FlatFileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = caches_.path() / "velloran-sdks-events";
    // The third argument pins the store's clock to kNowUnix; without it, expiries would be judged
    // against real time and the expected names below would not hold.
    storage_ = std::make_shared<VDTCORFlatFileStorage>(root_, requester_, [] { return Date::fromUnix(kNowUnix); });
    // The delegate is set before any test call, so the first drop or expiry is already recorded.
    storage_->setDelegate(delegate_);
  }
  // Fails the test if promises the store left outstanding have not settled within the wait, so no
  // callback runs after the fixture is gone.
  void TearDown() override { EXPECT_TRUE(waitForPromises(30)); }

  VDTCOREvent event(const std::string& mapping, long target, long tier, const std::string& payload = "payload",
                    double expires_unix = kNowUnix + 604800) {
    // The optional is dereferenced unchecked, so callers must pass a mapping and target that make
    // accepts.
    std::optional<VDTCOREvent> made = VDTCOREvent::make(mapping, target);
    made->setDataObject(std::make_shared<Payload>(bytesOf(payload)));
    made->setQosTier(tier);
    made->setExpirationDate(Date::fromUnix(expires_unix));
    return *made;
  }

  // Blocks the test thread until the store's completion fires and hands back both the written flag
  // and any error.
  std::pair<bool, std::optional<QNDError>> store(const VDTCOREvent& e) {
    Waiter<std::pair<bool, std::optional<QNDError>>> done;
    storage_->storeEvent(std::make_shared<const VDTCOREvent>(e),
                         [&done](bool written, std::optional<QNDError> error) { done.set({written, error}); });
    return *done.wait();
  }

  // The batch expiry defaults to kNowUnix + 600 and becomes the last field of the batch folder
  // name.
  std::optional<VDTCORUploadBatch> batch(VDTCORStorageEventSelector selector, double expires_unix = kNowUnix + 600) {
    Waiter<std::optional<VDTCORUploadBatch>> done;
    storage_->batchWithEventSelector(selector, Date::fromUnix(expires_unix),
                                     [&done](std::optional<std::int32_t> id, std::optional<VDTCOREventSet> events) {
                                       // The two optionals are folded into one: a batch is
                                       // reported only when both an ID and an event set come back;
                                       // either missing counts as no batch.
                                       if (id && events) {
                                         done.set(VDTCORUploadBatch{*id, *events});
                                       } else {
                                         done.set(std::nullopt);
                                       }
                                     });
    return *done.wait();
  }

  // With delete_events false the batch's events go back to the event folder; with true they are
  // deleted (see RemovingABatchDeletes...).
  void removeBatch(std::int32_t id, long target, bool delete_events) {
    Waiter<bool> done;
    storage_->removeBatchWithID(id, target, delete_events, [&done] { done.set(true); });
    ASSERT_TRUE(done.wait());
  }

  // Queues a no-op behind whatever the store has already queued and waits for it, so follow-up
  // work such as the forced-upload request after a tier-4 write has run before the test checks.
  void drain() {
    Waiter<bool> done;
    storage_->runOnStorageQueue([&done] { done.set(true); });
    ASSERT_TRUE(done.wait());
  }

  std::set<std::string> namesIn(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing folder read as an empty set instead of throwing,
    // which the tests rely on after removing folders.
    for (const auto& entry : fs::directory_iterator(directory, ec)) names.insert(entry.path().filename().string());
    return names;
  }

  // Gives the file at `path` the age of a write left `age` ago.
  static void ageBy(const fs::path& path, std::chrono::seconds age) {
    // Sets the modification time directly; the store's clean-ups judge temporary files by this
    // age, not by the injected clock.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  // Event files sit in one folder per target under vdt_event_data; batches and library data have
  // their own sibling folders.
  fs::path eventDir(long target) { return root_ / "VDTCORFlatFileStorage" / "vdt_event_data" / std::to_string(target); }
  fs::path batchRoot() { return root_ / "VDTCORFlatFileStorage" / "vdt_batch_data"; }
  fs::path libraryDir() { return root_ / "VDTCORFlatFileStorage" / "vdt_library_data"; }

  TempDir caches_;
  fs::path root_;
  // Shared so the same requester and delegate can be given to stores a test builds itself.
  std::shared_ptr<RecordingRequester> requester_ = std::make_shared<RecordingRequester>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<VDTCORFlatFileStorage> storage_;
};

TEST_F(FlatFileStorageTest, AnEventFileIsNamedByIDTierExpiryAndMappingID) {
  // An expiry with a fraction (…800.75) checks that the name holds whole seconds only.
  const VDTCOREvent crash = event("1206", kVDTCORTargetCSH, 4, "report", 1750604800.75);
  ASSERT_TRUE(store(crash).first);
  // The name is eventID-tier-expiry-mapping, and the file lands in folder 1002, the CSH target's
  // folder.
  EXPECT_EQ(namesIn(eventDir(1002)), (std::set<std::string>{crash.eventID() + "-4-1750604800-1206"}));
  EXPECT_EQ(storage_->eventDataStoragePath(), root_ / "VDTCORFlatFileStorage" / "vdt_event_data");
  EXPECT_EQ(storage_->batchDataStoragePath(), batchRoot());
  EXPECT_EQ(storage_->libraryDataStoragePath(), libraryDir());
}

// The shared store outlives whoever removed its folder (a periodic upload check still lists it):
// every read and listing then answers "nothing" and makes no folder; the next write makes them.
TEST_F(FlatFileStorageTest, AStoreWhoseFolderWasRemovedReadsAsEmptyAndMakesNoFolderUntilWritten) {
  // Storing, batching, then storing again leaves both a batch folder and an event file, so every
  // kind of data existed before the folder is removed.
  const VDTCOREvent crash = event("1206", kVDTCORTargetCSH, 3);
  ASSERT_TRUE(store(crash).first);
  ASSERT_TRUE(batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002)));
  ASSERT_TRUE(store(crash).first);
  // Removes the store's whole folder behind its back while the same store object stays alive.
  fs::remove_all(root_);

  Waiter<bool> has;
  storage_->hasEventsForTarget(1002, [&has](bool found) { has.set(found); });
  EXPECT_FALSE(*has.wait());
  Waiter<std::optional<std::set<std::int32_t>>> ids;
  storage_->batchIDsForTarget(1002, [&ids](std::optional<std::set<std::int32_t>> found) { ids.set(found); });
  EXPECT_FALSE(*ids.wait());
  Waiter<bool> returned;
  // The promise still fulfils when there is nothing to return.
  storage_->removeAllBatchesForTarget(1002, false).observe(
      defaultPromiseQueue(), [&returned](const Empty&) { returned.set(true); }, nullptr);
  EXPECT_TRUE(*returned.wait());
  // Removing a batch ID that no longer exists still runs the completion.
  removeBatch(0, 1002, false);
  EXPECT_FALSE(batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002)));
  storage_->checkForExpirations();
  Waiter<std::optional<Bytes>> fetched;
  // A nullptr producer means nothing is written in place of a missing key, which would otherwise
  // recreate the folder.
  storage_->libraryDataForKey(
      "key", [&fetched](std::optional<Bytes> data, std::optional<QNDError>) { fetched.set(data); }, nullptr);
  EXPECT_FALSE(*fetched.wait());
  Waiter<std::optional<QNDError>> removed;
  storage_->removeLibraryDataForKey("key", [&removed](std::optional<QNDError> e) { removed.set(e); });
  EXPECT_FALSE(*removed.wait());
  Waiter<std::uint64_t> size;
  storage_->storageSizeWithCallback([&size](std::uint64_t s) { size.set(s); });
  EXPECT_EQ(*size.wait(), 0u);
  // The path accessor answers the same path whether or not the folder exists.
  EXPECT_EQ(storage_->eventDataStoragePath(), eventDir(1002).parent_path());
  // Waits for all queued work so the check below catches folders made asynchronously.
  drain();
  EXPECT_FALSE(fs::exists(root_));

  // The next write rebuilds the whole folder chain down to the target's folder.
  ASSERT_TRUE(store(crash).first);
  EXPECT_EQ(namesIn(eventDir(1002)).size(), 1u);
}

TEST_F(FlatFileStorageTest, ATier4EventForcesAnUploadOfItsTargetAfterTheWrite) {
  // The tier-3 write to the other target makes no request, so the list below can only hold the
  // tier-4 event's target.
  ASSERT_TRUE(store(event("1974", kVDTCORTargetFLL, 3)).first);
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 4)).first);
  drain();  // the request follows the completion
  EXPECT_EQ(requester_->targets(), (std::vector<long>{1002}));
}

TEST_F(FlatFileStorageTest, AnEventWithoutPayloadIsRefused) {
  Waiter<std::pair<bool, std::optional<QNDError>>> done;
  // Made without setDataObject, so the event has nothing to archive.
  std::optional<VDTCOREvent> bare = VDTCOREvent::make("1206", kVDTCORTargetCSH);
  storage_->storeEvent(std::make_shared<const VDTCOREvent>(*bare),
                       [&done](bool written, std::optional<QNDError> error) { done.set({written, error}); });
  auto outcome = *done.wait();
  EXPECT_FALSE(outcome.first);
  ASSERT_TRUE(outcome.second);
  EXPECT_EQ(outcome.second->domain, "NSInternalInconsistencyException");
  EXPECT_EQ(outcome.second->code, -1);
  Waiter<std::pair<bool, std::optional<QNDError>>> none;
  // A null event pointer is also answered through the completion rather than ignored.
  storage_->storeEvent(nullptr, [&none](bool written, std::optional<QNDError> error) { none.set({written, error}); });
  EXPECT_FALSE(none.wait()->first);
}

TEST_F(FlatFileStorageTest, TheSizeLimitRefusesAStoreThatWouldGoOverIt) {
  const VDTCOREvent probe = event("1206", kVDTCORTargetCSH, 3, "p");
  // Archives the probe the same way the store will, so the fill sizes below straddle the limit by
  // exactly one byte.
  const std::size_t archive_size = VDTCOREventArchive::archive(probe)->size();
  struct Row {
    std::uint64_t filled;  // bytes already under the root
    bool written;
  };
  // Filled so that the new archive ends 1 byte over the limit, then exactly at it.
  for (const Row& row : {Row{VDTCORFlatFileStorage::kSizeLimit - archive_size + 1, false},
                         Row{VDTCORFlatFileStorage::kSizeLimit - archive_size, true}}) {
    // A separate folder per row keeps the first row's filler and any written event out of the
    // second row's total.
    TempDir caches;
    const fs::path root = caches.path() / "velloran-sdks-events";
    fs::create_directories(root);
    {
      std::ofstream filler(root / "filler", std::ios::binary);
      // Seeking to filled - 1 and writing one byte makes the file exactly `filled` bytes long
      // without writing them all; it assumes filled is at least 1.
      filler.seekp(static_cast<std::streamoff>(row.filled - 1));
      filler.put('\0');
    }
    auto delegate = std::make_shared<RecordingDelegate>();
    // Built without the injected clock; these rows check only the size limit.
    auto storage = std::make_shared<VDTCORFlatFileStorage>(root, requester_);
    storage->setDelegate(delegate);
    Waiter<std::pair<bool, std::optional<QNDError>>> done;
    storage->storeEvent(std::make_shared<const VDTCOREvent>(probe),
                        [&done](bool written, std::optional<QNDError> error) { done.set({written, error}); });
    auto outcome = *done.wait();
    // Streams the fill size so a failure shows which row it was.
    EXPECT_EQ(outcome.first, row.written) << row.filled;
    if (!row.written) {
      ASSERT_TRUE(outcome.second);
      EXPECT_EQ(outcome.second->domain, "VDTCORFlatFileStorage");
      EXPECT_EQ(outcome.second->code, 0);
      EXPECT_EQ(outcome.second->localizedFailureReason(), "Storage size limit has been reached.");
      // A refused write is also reported to the delegate as a dropped event, exactly once.
      ASSERT_EQ(delegate->dropped().size(), 1u);
      EXPECT_EQ(delegate->dropped()[0], probe);
    } else {
      EXPECT_TRUE(delegate->dropped().empty());
    }
  }
}

TEST_F(FlatFileStorageTest, BatchIDsStartAtZeroAndTheCounterIsRemembered) {
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
  std::optional<VDTCORUploadBatch> first = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(first);
  // A store that has never made a batch starts numbering at 0.
  EXPECT_EQ(first->batchID, 0);
  ASSERT_EQ(first->events.size(), 1u);
  // The next ID is kept as a file in the library data folder, which is how a later store carries
  // the numbering on.
  const fs::path counter = libraryDir() / "VDTCORFlatFileStorageBatchIDCounter";
  std::ifstream in(counter, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Checks the counter file's exact bytes after one batch.
  EXPECT_EQ(bytes, std::string("\x01\x00\x00\x00", 4));
  // The batch folder is named target-ID-expiry: 1002, ID 0, and kNowUnix + 600.
  EXPECT_EQ(namesIn(batchRoot()), (std::set<std::string>{"1002-0-1750000600"}));
  // Making the batch moves the event file out of the event folder.
  EXPECT_TRUE(namesIn(eventDir(1002)).empty());

  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
  std::optional<VDTCORUploadBatch> second = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(second);
  // The second batch takes the next ID read back from the counter.
  EXPECT_EQ(second->batchID, 1);
}

TEST_F(FlatFileStorageTest, NoBatchIsMadeWhenItsIDCannotBeRemembered) {
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
  // A file where the counter's folder should be, which cannot be set aside: the counter can be
  // neither read nor written.
  fs::remove_all(libraryDir());
  // A plain file at the library folder's path means the counter file under it can be neither
  // opened nor created.
  std::ofstream(libraryDir()) << "blocker";
  test_support::blockSetAside(libraryDir());
  // Without a remembered ID no batch is made, and the event stays where it was rather than being
  // moved under an ID that could repeat.
  EXPECT_FALSE(batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002)));
  EXPECT_EQ(namesIn(eventDir(1002)).size(), 1u);
  EXPECT_TRUE(namesIn(batchRoot()).empty());
}

TEST_F(FlatFileStorageTest, ACorruptEventFileIsDeletedWhenABatchIsMade) {
  const VDTCOREvent good = event("1206", kVDTCORTargetCSH, 3);
  ASSERT_TRUE(store(good).first);
  fs::create_directories(eventDir(1002));
  // A well-formed name, so only the file's contents can make it unreadable.
  const fs::path corrupt = eventDir(1002) / "0123456789ABCDEF0123456789ABCDEF-3-1750604800-1206";
  std::ofstream(corrupt) << "{ not an archive";
  std::optional<VDTCORUploadBatch> made = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->events.size(), 1u);
  EXPECT_EQ(made->events[0], good);
  // The unreadable file is deleted rather than left to fail every later batch.
  EXPECT_FALSE(fs::exists(corrupt));
}

// A folder, a link or damaged bytes where an event file belongs is never followed nor read
// without end, and the batch is made of the good events.
class BadEventFiles : public FlatFileStorageTest, public ::testing::WithParamInterface<test_support::BadFile> {};

TEST_P(BadEventFiles, AreLeftOutOfTheBatch) {
  const VDTCOREvent good = event("1206", kVDTCORTargetCSH, 3);
  ASSERT_TRUE(store(good).first);
  const fs::path bad = eventDir(1002) / "0123456789ABCDEF0123456789ABCDEF-3-1750604800-1206";
  // The last argument names what a planted link points to.
  test_support::plantBadFile(bad, GetParam(), "elsewhere");
  std::optional<VDTCORUploadBatch> made = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->events.size(), 1u);
  EXPECT_EQ(made->events[0], good);
  // For a link, the file it names must still exist as a regular file: the store neither followed
  // it into the batch nor deleted its target.
  if (GetParam() == test_support::BadFile::linkElsewhere) {
    EXPECT_TRUE(fs::is_regular_file(test_support::elsewhereFor(bad)));
  }
}

// Test names come from the row index, since the kinds carry no printable name.
INSTANTIATE_TEST_SUITE_P(Table, BadEventFiles, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST_F(FlatFileStorageTest, AFileThatCannotBeMovedIsNotCountedInTheBatch) {
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
  // A plain file where the batch directory would go, which cannot be set aside: nothing can be
  // moved into it.
  fs::create_directories(batchRoot());
  // The file sits exactly where the first batch would go: target 1002, ID 0, expiry kNowUnix +
  // 600.
  std::ofstream(batchRoot() / "1002-0-1750000600") << "in the way";
  test_support::blockSetAside(batchRoot() / "1002-0-1750000600");
  // When the event cannot be moved into the batch, no batch is reported and the event stays in the
  // event folder.
  EXPECT_FALSE(batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002)));
  EXPECT_EQ(namesIn(eventDir(1002)).size(), 1u);
}

TEST_F(FlatFileStorageTest, SelectorsFilterByTierMappingAndID) {
  const VDTCOREvent slash = event("a/b", kVDTCORTargetCSH, 3);
  const VDTCOREvent tier2 = event("1206", kVDTCORTargetCSH, 2);
  const VDTCOREvent tier4 = event("1206", kVDTCORTargetCSH, 4);
  for (const auto& e : {slash, tier2, tier4}) ASSERT_TRUE(store(e).first);
  // The slash in the mapping is percent-encoded as %2F in the file name, so it does not create a
  // subfolder.
  EXPECT_TRUE(namesIn(eventDir(1002)).count(slash.eventID() + "-3-1750604800-a%2Fb"));

  VDTCORStorageEventSelector by_mapping = VDTCORStorageEventSelector::eventSelectorForTarget(1002);
  // Only the event whose mapping is a/b is chosen; the decoded mapping is compared, not the
  // encoded name.
  by_mapping.selectedMappingIDs = std::set<std::string>{"a/b"};
  std::optional<VDTCORUploadBatch> mapped = batch(by_mapping);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->events, VDTCOREventSet{slash});

  VDTCORStorageEventSelector mobile = VDTCORStorageEventSelector::eventSelectorForTarget(1002);
  // The slash event is tier 3 but already sits in the first batch and is no longer in the event
  // folder, so only the tier-4 event is chosen and the tier-2 one is skipped.
  mobile.selectedQosTiers = std::set<long>{3, 4};
  std::optional<VDTCORUploadBatch> tiers = batch(mobile);
  ASSERT_TRUE(tiers);
  EXPECT_EQ(tiers->events, VDTCOREventSet{tier4});

  VDTCORStorageEventSelector by_id = VDTCORStorageEventSelector::eventSelectorForTarget(1002);
  // Selecting by event ID picks tier2 even though it matches no tier filter, since this selector
  // sets none.
  by_id.selectedEventIDs = std::set<std::string>{tier2.eventID()};
  std::optional<VDTCORUploadBatch> ids = batch(by_id);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->events, VDTCOREventSet{tier2});
}

TEST_F(FlatFileStorageTest, RemovingABatchDeletesOrReturnsItsEventsForItsOwnTargetOnly) {
  const VDTCOREvent crash = event("1206", kVDTCORTargetCSH, 3);
  ASSERT_TRUE(store(crash).first);
  std::optional<VDTCORUploadBatch> made = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(made);
  // Another target's batch under the same ID (left by an older counter) is not touched.
  fs::create_directories(batchRoot() / "1001-0-1750000600");
  std::ofstream(batchRoot() / "1001-0-1750000600" / "x") << "other";

  // Returning puts the event back in the event folder and removes only target 1002's batch folder.
  removeBatch(made->batchID, 1002, false);
  EXPECT_EQ(namesIn(eventDir(1002)).size(), 1u);
  EXPECT_EQ(namesIn(batchRoot()), (std::set<std::string>{"1001-0-1750000600"}));

  std::optional<VDTCORUploadBatch> again = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->events, VDTCOREventSet{crash});
  // The returned event can be batched again; this time removal deletes it.
  removeBatch(again->batchID, 1002, true);
  EXPECT_TRUE(namesIn(eventDir(1002)).empty());
  EXPECT_EQ(namesIn(batchRoot()), (std::set<std::string>{"1001-0-1750000600"}));
}

// A process stopped while the store wrote an event leaves it under the write's temporary name: no
// batch takes it, and removing the unfinished events of its target deletes it once no writer at
// work can own it, leaving the target's complete events, a write under way and other targets'
// files alone.
TEST_F(FlatFileStorageTest, AnEventLeftUnfinishedIsInNoBatchAndGoesWithItsTargetsUnfinishedEvents) {
  ASSERT_TRUE(store(event("1974", kVDTCORTargetFLL, 3)).first);
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
  const std::string kept = *namesIn(eventDir(kVDTCORTargetFLL)).begin();
  const std::string other = *namesIn(eventDir(kVDTCORTargetCSH)).begin();
  // Temporary files are named dot, final name, .tmp-, then a suffix.
  const std::string unfinished = "." + kept + ".tmp-q7Zk2W";
  const std::string under_way = "." + kept + ".tmp-Wr1t3s";
  fs::copy_file(eventDir(kVDTCORTargetFLL) / kept, eventDir(kVDTCORTargetFLL) / unfinished);
  // One minute past kAbandonedTempFileAge, so no writer still at work can own it.
  ageBy(eventDir(kVDTCORTargetFLL) / unfinished, platform::kAbandonedTempFileAge + std::chrono::minutes(1));
  // A fresh copy with a modification time of now stands for a write still in progress.
  fs::copy_file(eventDir(kVDTCORTargetFLL) / kept, eventDir(kVDTCORTargetFLL) / under_way);
  fs::copy_file(eventDir(kVDTCORTargetCSH) / other, eventDir(kVDTCORTargetCSH) / ("." + other + ".tmp-a1B2c3"));
  // Another target's old temporary file must survive a clean-up asked for this target.
  ageBy(eventDir(kVDTCORTargetCSH) / ("." + other + ".tmp-a1B2c3"), std::chrono::hours(48));

  // Only the complete file goes into the batch; both temporary names are skipped.
  std::optional<VDTCORUploadBatch> made = batch(VDTCORStorageEventSelector::eventSelectorForTarget(kVDTCORTargetFLL));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->events.size(), 1u);
  // Returning the batch puts the complete file back beside the two temporary ones.
  removeBatch(made->batchID, kVDTCORTargetFLL, false);
  EXPECT_EQ(namesIn(eventDir(kVDTCORTargetFLL)), (std::set<std::string>{kept, unfinished, under_way}));

  Waiter<bool> done;
  // Clean-up is asked for this one target only.
  storage_->removeUnfinishedEventsForTarget(kVDTCORTargetFLL, [&done] { done.set(true); });
  ASSERT_TRUE(done.wait());
  // Only the temporary file older than kAbandonedTempFileAge is gone; the complete file and the
  // young temporary file remain.
  EXPECT_EQ(namesIn(eventDir(kVDTCORTargetFLL)), (std::set<std::string>{kept, under_way}));
  // The CSH folder still holds its complete file and its 48-hour-old temporary one.
  EXPECT_EQ(namesIn(eventDir(kVDTCORTargetCSH)).size(), 2u);
}

// A run stopped in the middle of its writes leaves them under their temporary names: a start's
// store deletes them, in every target's folder and in the library data, before it writes
// anything, once they are older than any write at work lasts. Younger ones may be the writes of a
// host on another data folder, which shares this cache folder: they stay, and so does every
// complete file (a name merely starting with a dot included).
struct UnfinishedWriteRow {
  // Test name shown for the row.
  const char* name;
  // Age given to each planted temporary file.
  std::chrono::seconds age;
  // Whether the next store's start removes them.
  bool deleted;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const UnfinishedWriteRow& row, std::ostream* out) { *out << row.name; }

class UnfinishedWritesAtStart : public FlatFileStorageTest,
                                public ::testing::WithParamInterface<UnfinishedWriteRow> {};

TEST_P(UnfinishedWritesAtStart, AreDeletedOnlyWhenNoWriterAtWorkCanOwnThem) {
  ASSERT_TRUE(store(event("1974", kVDTCORTargetFLL, 3)).first);
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
  Waiter<std::optional<QNDError>> stored;
  // Writes library data so the library folder holds a real file to copy as a temporary one.
  storage_->storeLibraryData(bytesOf("blob"), "key", [&stored](std::optional<QNDError> e) { stored.set(e); });
  ASSERT_FALSE(*stored.wait());
  const std::set<std::string> sessions = namesIn(eventDir(kVDTCORTargetFLL));
  const std::set<std::string> crashes = namesIn(eventDir(kVDTCORTargetCSH));
  const std::string session = *sessions.begin();
  const std::string crash = *crashes.begin();
  // One temporary name in each folder the start's clean-up covers: two target folders and the
  // library folder.
  const fs::path unfinished[] = {eventDir(kVDTCORTargetFLL) / ("." + session + ".tmp-q7Zk2W"),
                                 eventDir(kVDTCORTargetCSH) / ("." + crash + ".tmp-a1B2c3"),
                                 libraryDir() / ".key.tmp-Zz09Aa"};
  fs::copy_file(eventDir(kVDTCORTargetFLL) / session, unfinished[0]);
  fs::copy_file(eventDir(kVDTCORTargetCSH) / crash, unfinished[1]);
  fs::copy_file(libraryDir() / "key", unfinished[2]);
  for (const fs::path& path : unfinished) ageBy(path, GetParam().age);
  // A dot-prefixed file without the .tmp- pattern, aged 48 hours, checks that the clean-up matches
  // the write pattern, not the dot alone.
  std::ofstream(eventDir(kVDTCORTargetFLL) / ".kept") << "not a write of the store";
  ageBy(eventDir(kVDTCORTargetFLL) / ".kept", std::chrono::hours(48));
  // Draining then resetting makes sure the first store has finished and is gone before a second
  // one opens the same root.
  drain();
  storage_.reset();

  // A new store on the same root runs its start-up clean-up.
  storage_ = std::make_shared<VDTCORFlatFileStorage>(root_, requester_, [] { return Date::fromUnix(kNowUnix); });
  // Waits for that clean-up, which runs on the storage queue.
  drain();
  std::set<std::string> expected_sessions = sessions;
  std::set<std::string> expected_crashes = crashes;
  std::set<std::string> expected_library{"key"};
  expected_sessions.insert(".kept");
  // Rows below the age limit keep all three temporary files.
  if (!GetParam().deleted) {
    expected_sessions.insert(unfinished[0].filename().string());
    expected_crashes.insert(unfinished[1].filename().string());
    expected_library.insert(unfinished[2].filename().string());
  }
  EXPECT_EQ(namesIn(eventDir(kVDTCORTargetFLL)), expected_sessions);
  EXPECT_EQ(namesIn(eventDir(kVDTCORTargetCSH)), expected_crashes);
  EXPECT_EQ(namesIn(libraryDir()), expected_library);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnfinishedWritesAtStart,
    ::testing::Values(UnfinishedWriteRow{"UnderWay", std::chrono::seconds(0), false},
                      UnfinishedWriteRow{"UnderWayLong", platform::kAbandonedTempFileAge - std::chrono::minutes(1), false},
                      UnfinishedWriteRow{"LeftByAWriterGone", platform::kAbandonedTempFileAge + std::chrono::minutes(1), true},
                      UnfinishedWriteRow{"LeftDaysAgo", std::chrono::hours(72), true}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST_F(FlatFileStorageTest, PromiseFormsListAndReturnEveryBatchOfATarget) {
  // Two rounds of store-then-batch leave two batches, IDs 0 and 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3)).first);
    ASSERT_TRUE(batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002)));
  }
  Waiter<std::optional<std::set<std::int32_t>>> ids;
  // The promise form of batchIDsForTarget, observed on the default promise queue.
  storage_->batchIDsForTarget(1002).observe(
      defaultPromiseQueue(), [&ids](const std::optional<std::set<std::int32_t>>& v) { ids.set(v); }, nullptr);
  EXPECT_EQ(*ids.wait(), (std::optional<std::set<std::int32_t>>{{0, 1}}));

  Waiter<bool> removed;
  storage_->removeAllBatchesForTarget(1002, false).observe(
      defaultPromiseQueue(), [&removed](const Empty&) { removed.set(true); }, nullptr);
  // After returning both batches, both events are back in the event folder and the batch folder is
  // empty.
  ASSERT_TRUE(removed.wait());
  EXPECT_EQ(namesIn(eventDir(1002)).size(), 2u);
  EXPECT_TRUE(namesIn(batchRoot()).empty());

  Waiter<bool> has;
  storage_->hasEventsForTarget(1002).observe(defaultPromiseQueue(), [&has](const bool& v) { has.set(v); }, nullptr);
  EXPECT_TRUE(*has.wait());
  Waiter<bool> none;
  // A target that was never written reads as having no events.
  storage_->hasEventsForTarget(1003).observe(defaultPromiseQueue(), [&none](const bool& v) { none.set(v); }, nullptr);
  EXPECT_FALSE(*none.wait());

  Waiter<std::string> rejected;
  VDTCORStorageEventSelector empty_target = VDTCORStorageEventSelector::eventSelectorForTarget(1003);
  // With no events for 1003, the promise form rejects instead of fulfilling with an empty batch.
  storage_->batchWithEventSelector(empty_target, Date::fromUnix(kNowUnix + 600))
      .observe(
          defaultPromiseQueue(), [&rejected](const VDTCORUploadBatch&) { rejected.set("fulfilled"); },
          [&rejected](const QNDError& e) { rejected.set(e.localizedFailureReason()); });
  EXPECT_EQ(*rejected.wait(), "There are no events for the selector.");
}

TEST_F(FlatFileStorageTest, AnExpiredBatchReturnsItsEventsAndExpiredEventsAreDeletedAndReported) {
  const VDTCOREvent kept = event("1206", kVDTCORTargetCSH, 3);
  ASSERT_TRUE(store(kept).first);
  // A batch expiry of kNowUnix - 1 is already past by the store's clock; its name ends in
  // 1749999999.
  ASSERT_TRUE(batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002), kNowUnix - 1));
  EXPECT_EQ(namesIn(batchRoot()), (std::set<std::string>{"1002-0-1749999999"}));

  // Three events that expired ten seconds before the clock, spread over both targets and two
  // mappings.
  const VDTCOREvent old_a = event("1206", kVDTCORTargetCSH, 3, "a", kNowUnix - 10);
  const VDTCOREvent old_b = event("1206", kVDTCORTargetFLL, 3, "b", kNowUnix - 10);
  const VDTCOREvent old_c = event("1974", kVDTCORTargetFLL, 3, "c", kNowUnix - 10);
  for (const auto& e : {old_a, old_b, old_c}) ASSERT_TRUE(store(e).first);

  // Expiry handling returns the expired batch's event, deletes expired events and reports them.
  storage_->checkForExpirations();
  drain();
  EXPECT_TRUE(namesIn(batchRoot()).empty());
  // The still-valid event is back in the event folder under its original name.
  EXPECT_EQ(namesIn(eventDir(1002)), (std::set<std::string>{kept.eventID() + "-3-1750604800-1206"}));
  EXPECT_TRUE(namesIn(eventDir(1001)).empty());
  VDTCOREventSet expired = delegate_->expired();
  // Exactly the three expired events are reported; the returned valid event is not.
  EXPECT_EQ(expired.size(), 3u);
  for (const auto& e : {old_a, old_b, old_c}) EXPECT_NE(std::find(expired.begin(), expired.end(), e), expired.end());
}

TEST_F(FlatFileStorageTest, LibraryDataIsStoredReadAndRemoved) {
  Waiter<std::optional<QNDError>> stored;
  storage_->storeLibraryData(bytesOf("blob"), "key", [&stored](std::optional<QNDError> e) { stored.set(e); });
  EXPECT_FALSE(*stored.wait());

  Waiter<std::optional<Bytes>> fetched;
  // The third argument supplies data to store in place of the current value; the read still
  // returns what was stored before it.
  storage_->libraryDataForKey(
      "key", [&fetched](std::optional<Bytes> data, std::optional<QNDError>) { fetched.set(data); },
      [] { return std::optional<Bytes>(bytesOf("next")); });
  EXPECT_EQ(*fetched.wait(), bytesOf("blob"));
  Waiter<std::optional<Bytes>> replaced;
  storage_->libraryDataForKey(
      "key", [&replaced](std::optional<Bytes> data, std::optional<QNDError>) { replaced.set(data); }, nullptr);
  // The second read sees the value the producer supplied.
  EXPECT_EQ(*replaced.wait(), bytesOf("next"));

  Waiter<std::optional<QNDError>> refused;
  // Empty data is refused with an error.
  storage_->storeLibraryData(Bytes{}, "key", [&refused](std::optional<QNDError> e) { refused.set(e); });
  ASSERT_TRUE(*refused.wait());

  Waiter<std::optional<QNDError>> removed;
  storage_->removeLibraryDataForKey("key", [&removed](std::optional<QNDError> e) { removed.set(e); });
  EXPECT_FALSE(*removed.wait());
  EXPECT_FALSE(fs::exists(libraryDir() / "key"));

  Waiter<std::uint64_t> size;
  storage_->storageSizeWithCallback([&size](std::uint64_t s) { size.set(s); });
  // With every blob removed, the size the store reports drops back to 0.
  EXPECT_EQ(*size.wait(), 0u);  // every blob written was removed again
}

// What a user or another program may leave where one of the store's folders belongs, when the
// store is opened: every step of an event's life still works (unfinished writes cleaned up,
// stored, batched, returned, batched again, deleted, expiry checked, library data kept), what
// stood there is set aside, and a folder or file a link named keeps its names, bytes and modes,
// old writes under temporary names in it included. A link at the store's top folder that names a
// folder is the person's and is followed.
struct ForeignStoreFolderRow {
  // An empty string stands for the root folder itself.
  const char* folder;  // below the store's root
  test_support::BadFolder kind;
};

// Names a row by its bad-folder kind and the folder, for gtest's output.
void PrintTo(const ForeignStoreFolderRow& row, std::ostream* out) {
  *out << test_support::nameOf(row.kind) << " at \"" << row.folder << "\"";
}

class ForeignItemInTheStore : public FlatFileStorageTest,
                              public ::testing::WithParamInterface<ForeignStoreFolderRow> {
 protected:
  // Writes left long ago under temporary names in `folder` and in the folders below it that the
  // store's clean-ups walk, from whichever of the store's folders a link names `folder`.
  static void plantLongUnfinishedWrites(const fs::path& folder) {
    for (const char* name : {".letter.txt.tmp-Q1w2E3", "1002/.e.tmp-Q1w2E3", "vdt_event_data/1002/.e.tmp-Q1w2E3",
                             "vdt_library_data/.key.tmp-Q1w2E3"}) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name) << "somebody's write";
      // Aged 48 hours, like the other long-left writes in these tests.
      ageBy(folder / name, std::chrono::hours(48));
    }
  }
};

TEST_P(ForeignItemInTheStore, IsSetAsideAndWhatALinkNamesIsLeftAlone) {
  const ForeignStoreFolderRow& row = GetParam();
  TempDir elsewhere;
  // An empty folder entry means the root itself.
  const fs::path place = *row.folder ? root_ / row.folder : root_;
  test_support::plantBadFolder(place, row.kind, elsewhere.path());
  // Writes into `documents` under the elsewhere folder, as a store that followed a link there
  // would find them.
  plantLongUnfinishedWrites(elsewhere.path() / "documents");
  // Snapshot of everything outside the store before it opens, compared after the run.
  const auto before = test_support::snapshotOf(elsewhere.path());
  // Captures the log from here on to check whether the store reported what it set aside.
  const test_support::LogCapture log;
  // The store is opened again after the planting, so its opening meets the foreign item.
  storage_ = std::make_shared<VDTCORFlatFileStorage>(root_, requester_, [] { return Date::fromUnix(kNowUnix); });
  Waiter<bool> cleaned;
  storage_->removeUnfinishedEventsForTarget(1002, [&cleaned] { cleaned.set(true); });
  ASSERT_TRUE(cleaned.wait());

  const VDTCOREvent crash = event("1206", kVDTCORTargetCSH, 3);
  EXPECT_TRUE(store(crash).first);
  // An already-expired event, to check below that expiry handling works through whatever was
  // planted.
  ASSERT_TRUE(store(event("1206", kVDTCORTargetCSH, 3, "old", kNowUnix - 10)).first);
  Waiter<std::optional<QNDError>> stored;
  storage_->storeLibraryData(bytesOf("blob"), "key", [&stored](std::optional<QNDError> e) { stored.set(e); });
  EXPECT_FALSE(*stored.wait());
  std::optional<VDTCORUploadBatch> made = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(made);
  // Both events go into the first batch, since expiry has not been checked yet.
  EXPECT_EQ(made->events.size(), 2u);
  removeBatch(made->batchID, 1002, false);
  // Deletes the expired event, which was returned to the event folder by the removal above.
  storage_->checkForExpirations();
  std::optional<VDTCORUploadBatch> again = batch(VDTCORStorageEventSelector::eventSelectorForTarget(1002));
  ASSERT_TRUE(again);
  // Only the valid event is left to batch again.
  EXPECT_EQ(again->events, VDTCOREventSet{crash});
  removeBatch(again->batchID, 1002, true);
  drain();

  // Only a link at the root that names a folder is followed; every other planted item is set
  // aside.
  if (!*row.folder && row.kind == test_support::BadFolder::linkToFolder) {
    // The store's top folder moved elsewhere with a link back: followed and kept, and what the
    // folder held before is still there beside the store's own.
    const auto after = test_support::snapshotOf(elsewhere.path());
    for (const auto& [name, what] : before) EXPECT_EQ(after.at(name), what) << name;
    EXPECT_EQ(fs::symlink_status(place).type(), fs::file_type::symlink);
    // Nothing was set aside under the .damaged name beside the link.
    EXPECT_EQ(fs::symlink_status(place.string() + ".damaged").type(), fs::file_type::not_found);
    // The store built its own folders inside the folder the link names.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(elsewhere.path() / "documents" / "VDTCORFlatFileStorage")));
    // Following the root link is not logged as a problem.
    EXPECT_FALSE(log.contains(place.string() + " is a "));
  } else {
    // Everything outside the store is byte-for-byte unchanged, links' targets included.
    EXPECT_EQ(test_support::snapshotOf(elsewhere.path()), before);
    EXPECT_EQ(fs::symlink_status(place).type(), fs::file_type::directory);
    // What stood there was moved aside under the .damaged name, and the store put a real folder in
    // its place.
    EXPECT_NE(fs::symlink_status(place.string() + ".damaged").type(), fs::file_type::not_found);
    EXPECT_TRUE(log.contains(place.string() + " is a "));
  }
  // After the last batch was deleted, neither the event folder nor the batch folder holds
  // anything.
  EXPECT_TRUE(namesIn(eventDir(1002)).empty());
  EXPECT_TRUE(namesIn(batchRoot()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignItemInTheStore,
    ::testing::ValuesIn([] {
      std::vector<ForeignStoreFolderRow> rows;
      // Each store folder, from the root down to a target's folder, is paired with every
      // bad-folder kind.
      for (const char* folder :
           {"", "VDTCORFlatFileStorage", "VDTCORFlatFileStorage/vdt_event_data", "VDTCORFlatFileStorage/vdt_event_data/1002",
            "VDTCORFlatFileStorage/vdt_batch_data", "VDTCORFlatFileStorage/vdt_library_data"}) {
        for (const test_support::BadFolder kind : test_support::kBadFolders) rows.push_back({folder, kind});
      }
      return rows;
    }()),
    [](const ::testing::TestParamInfo<ForeignStoreFolderRow>& row_info) {
      // Names use the folder's last component, with root for the empty path.
      std::string folder = fs::path(row_info.param.folder).filename().string();
      if (folder.empty()) folder = "root";
      return folder + "_" + test_support::wordOf(row_info.param.kind);
    });

TEST(VDTCORStoragePaths, NamesParseBack) {
  struct EventRow {
    const char* name;
    bool parses;
    long tier;
    const char* mapping;
  };
  // The mapping is everything after the third dash, dashes included; a missing mapping, a
  // non-numeric tier, a fractional expiry or an empty ID are rejected.
  for (const EventRow& row : {EventRow{"ABC-4-1750604800-1206", true, 4, "1206"},
                              EventRow{"ABC-3-17-a-b-c", true, 3, "a-b-c"},
                              EventRow{"ABC-3-17", false, 0, ""}, EventRow{"ABC-x-17-1206", false, 0, ""},
                              EventRow{"ABC-3-1.5-1206", false, 0, ""}, EventRow{"-3-17-1206", false, 0, ""}}) {
    std::optional<VDTCOREventComponents> parsed = VDTCOREventComponentsFromFilename(row.name);
    EXPECT_EQ(parsed.has_value(), row.parses) << row.name;
    if (parsed) {
      EXPECT_EQ(parsed->qosTier, row.tier);
      EXPECT_EQ(parsed->mappingID, row.mapping);
    }
  }
  struct BatchRow {
    const char* name;
    bool parses;
  };
  // Unlike event names, a fractional batch expiry parses; a fourth field, a non-numeric target, or
  // an ID too large for a 32-bit integer is rejected.
  for (const BatchRow& row : {BatchRow{"1002-7-1750000600", true}, BatchRow{"1002-7-1750000600.5", true},
                              BatchRow{"1002-7", false}, BatchRow{"1002-7-1-2", false}, BatchRow{"x-7-1", false},
                              BatchRow{"1002-99999999999-1", false}}) {
    EXPECT_EQ(VDTCORBatchComponentsFromFilename(row.name).has_value(), row.parses) << row.name;
  }
  // Slash and space are escaped while the dash is kept, so dashes in a mapping stay as they are.
  EXPECT_EQ(VDTCORPercentEncodeMappingID("a/b c-1"), "a%2Fb%20c-1");
  EXPECT_EQ(VDTCORPercentDecode("a%2Fb%20c-1"), "a/b c-1");
  // A truncated escape and non-hex digits both fail instead of decoding partly.
  EXPECT_FALSE(VDTCORPercentDecode("a%2"));
  EXPECT_FALSE(VDTCORPercentDecode("a%zz"));
  // Dates outside what a file name can hold do not overflow.
  EXPECT_EQ(VDTCORWholeUnixSeconds(Date::fromUnix(-5)), 0u);
  EXPECT_EQ(VDTCORWholeUnixSeconds(Date{std::numeric_limits<double>::infinity()}), 0u);
  EXPECT_EQ(VDTCORWholeUnixSeconds(Date::fromUnix(1e30)), UINT64_MAX);
}

}  // namespace
}  // namespace kv::quenda
