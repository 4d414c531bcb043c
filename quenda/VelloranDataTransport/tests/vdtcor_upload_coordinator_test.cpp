// When uploads are attempted: the timer, forced uploads, network conditions and reachability.

#include <mutex>

#include <gtest/gtest.h>

#include "platform/network_path_fake.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_platform.h"
#include "quenda/VelloranDataTransport/vdtcor_reachability.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_coordinator.h"

namespace kv::quenda {
namespace {

using testing::ManualExecutor;

// Drives an upload coordinator on a manual executor, so timer firings happen only when the test
// advances time. Each firing's requests to the uploader are recorded as target and conditions. The
// fixture registers one recording uploader for targets 1000 to 1003 and one counting storage for
// 999 to 1003. It feeds the coordinator reachability flags from an atomic that a test can change
// between steps. Timer rounds pass conditions 4 and a forced upload on a reachable network passes
// 20; without a network, or while uploads are held, nothing reaches the uploader. The reachability
// tests cover how start-up flags, observed path changes and reported callback flags combine.
class RecordingUploader : public VDTCORUploader {
 public:
  // Records each call as a target-and-conditions pair, under a lock.
  void uploadTarget(long target, long conditions) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(target, conditions);
  }
  // Returns a copy so checks do not race with later appends.
  std::vector<std::pair<long, long>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<long, long>> calls_;
};

class CountingStorage : public VDTCORStorageProtocol {
 public:
  void storeEvent(std::shared_ptr<const VDTCOREvent>, StoreCompletion) override {}
  void hasEventsForTarget(long, std::function<void(bool)>) override {}
  void batchWithEventSelector(const VDTCORStorageEventSelector&, Date, BatchCompletion) override {}
  void removeBatchWithID(std::int32_t, long, bool, std::function<void()>) override {}
  void batchIDsForTarget(long, BatchIDsCompletion) override {}
  void libraryDataForKey(const std::string&, FetchHandler, NewValueProducer) override {}
  void storeLibraryData(const Bytes&, const std::string&, ErrorCompletion) override {}
  void removeLibraryDataForKey(const std::string&, ErrorCompletion) override {}
  void storageSizeWithCallback(std::function<void(std::uint64_t)>) override {}
  // Counts expiration checks so a test can match one check to each timer firing.
  void checkForExpirations() override { ++checks; }
  void setDelegate(std::weak_ptr<VDTCORStorageDelegate>) override {}
  std::atomic<int> checks{0};
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (long target : {1000L, 1001L, 1002L, 1003L}) registrar_.registerUploader(uploader_, target);
    // 999 has a storage but no uploader, so timer rounds show uploads only for 1000 to 1003.
    for (long target : {999L, 1000L, 1001L, 1002L, 1003L}) registrar_.registerStorage(storage_, target);
    // The last argument is how the coordinator reads reachability, so a change to flags_ takes
    // effect at its next read.
    coordinator_ = std::make_shared<VDTCORUploadCoordinator>(registrar_, queue_, VDTCORApplication::sharedApplication(),
                                                             [this] { return flags_.load(); });
  }

  // Starts reachable; tests that need no network set it to 0 first.
  std::atomic<std::uint32_t> flags_{kVDTCORReachabilityFlagsReachable};
  VDTCORRegistrar registrar_;
  // Nothing queued runs until the test calls runUntilIdle or advance.
  ManualExecutor queue_;
  std::shared_ptr<RecordingUploader> uploader_ = std::make_shared<RecordingUploader>();
  std::shared_ptr<CountingStorage> storage_ = std::make_shared<CountingStorage>();
  std::shared_ptr<VDTCORUploadCoordinator> coordinator_;
};

TEST_F(CoordinatorTest, AForcedUploadOnAReachableNetworkPassesWifiAndHighPriority) {
  // The forced upload is queued, so the executor must run before the call is recorded.
  coordinator_->forceUploadForTarget(1002);
  queue_.runUntilIdle();
  // 20 is the conditions value passed for a forced upload on a reachable network.
  EXPECT_EQ(uploader_->calls(), (std::vector<std::pair<long, long>>{{1002, 20}}));
}

TEST_F(CoordinatorTest, WithoutANetworkNeitherTimerNorForcedUploadReachesAnUploader) {
  flags_ = 0;
  coordinator_->startTimer();
  coordinator_->forceUploadForTarget(1002);
  // 61 seconds covers the half-second first firing and two 30-second repeats, yet none of them
  // reaches the uploader.
  queue_.advance(61);
  EXPECT_TRUE(uploader_->calls().empty());
  // A connection that must be brought up first does not count as reachable either.
  flags_ = kVDTCORReachabilityFlagsReachable | kVDTCORReachabilityFlagsConnectionRequired;
  coordinator_->forceUploadForTarget(1002);
  queue_.runUntilIdle();
  EXPECT_TRUE(uploader_->calls().empty());
  // With those flags the coordinator reports no-network conditions.
  EXPECT_EQ(coordinator_->uploadConditions(), VDTCORUploadConditionNoNetwork);
}

TEST_F(CoordinatorTest, TheTimerFiresAfterHalfASecondThenEveryThirtySeconds) {
  coordinator_->startTimer();
  // 0.4 seconds is short of the first firing at 0.5.
  queue_.advance(0.4);
  EXPECT_TRUE(uploader_->calls().empty());
  queue_.advance(0.1);
  // One firing uploads each target that has an uploader, in the order 1000 to 1003, with
  // conditions 4.
  const std::vector<std::pair<long, long>> one_round = {{1000, 4}, {1001, 4}, {1002, 4}, {1003, 4}};
  EXPECT_EQ(uploader_->calls(), one_round);
  // Each firing also has the one storage drop expired events.
  EXPECT_EQ(storage_->checks.load(), 1);
  queue_.advance(30);
  // 30 more seconds brings the second round, making 8 calls in all.
  EXPECT_EQ(uploader_->calls().size(), 8u);
  EXPECT_EQ(storage_->checks.load(), 2);
}

// Held uploads (a client's decision about stored events still to come): however long the hold
// lasts, neither the timer nor a forced upload reaches an uploader; the release arms the timer
// anew (its first firing half a second later) and makes the forced upload that waited.
TEST_F(CoordinatorTest, HeldUploadsReachNoUploaderUntilReleased) {
  coordinator_->startTimer();
  coordinator_->holdUploads();
  coordinator_->forceUploadForTarget(1002);
  queue_.advance(61);
  EXPECT_TRUE(uploader_->calls().empty());

  coordinator_->releaseUploads();
  queue_.runUntilIdle();
  // On release, the forced upload made during the hold runs with the same conditions 20 as an
  // unheld one.
  EXPECT_EQ(uploader_->calls(), (std::vector<std::pair<long, long>>{{1002, 20}}));
  queue_.advance(0.5);
  // Half a second after release, the re-armed timer fires a round of four, so 1 + 4 = 5 calls.
  EXPECT_EQ(uploader_->calls().size(), 5u);
  // A second release changes nothing.
  coordinator_->releaseUploads();
  // If the second release re-armed the timer, a round would fire within this second.
  queue_.advance(1);
  EXPECT_EQ(uploader_->calls().size(), 5u);
}

TEST_F(CoordinatorTest, StartingTheTimerTwiceKeepsOneTimer) {
  coordinator_->startTimer();
  coordinator_->startTimer();
  queue_.runUntilIdle();
  // A repeated start leaves one pending timer, so a firing gives four calls, not eight.
  EXPECT_EQ(queue_.pendingTimers(), 1u);
  queue_.advance(0.5);
  EXPECT_EQ(uploader_->calls().size(), 4u);
}

TEST_F(CoordinatorTest, StoppingTheTimerStopsTheFirings) {
  coordinator_->startTimer();
  queue_.advance(0.5);
  // Terminating stops the timer, so 120 seconds adds no round after the first four calls.
  coordinator_->appWillTerminate();
  queue_.advance(120);
  EXPECT_EQ(uploader_->calls().size(), 4u);
  // Returning to the foreground starts the timer again, with a new half-second first firing.
  coordinator_->appWillForeground();
  queue_.advance(0.5);
  EXPECT_EQ(uploader_->calls().size(), 8u);
}

TEST(VDTCORReachability, StartUpFlagsStandUntilAChangeIsSeenAndNoNetworkIsAChange) {
  // The fake path starts satisfied, so the start-up flags read as reachable.
  auto path = std::make_shared<platform::FakeNetworkPath>(platform::NetworkPathStatus{true});
  VDTCORReachability reachability(path);
  EXPECT_EQ(reachability.flags(), kVDTCORReachabilityFlagsReachable);
  path->set(platform::NetworkPathStatus{false});
  // A path change shows at the next flags() read and replaces the start-up value.
  EXPECT_EQ(reachability.flags(), 0u);
  // Reading again does not bring back the start-up value.
  EXPECT_EQ(reachability.flags(), 0u);
  path->set(platform::NetworkPathStatus{true});
  EXPECT_EQ(reachability.flags(), kVDTCORReachabilityFlagsReachable);
  // A reported change of 0 stays 0 (it is not the start-up value showing through).
  reachability.setCallbackFlags(0);
  path->set(platform::NetworkPathStatus{false});
  EXPECT_EQ(reachability.flags(), 0u);
}

TEST(VDTCORReachability, FlagRules) {
  struct Row {
    std::uint32_t flags;
    bool reachable;
  };
  // Only rows with bit 2 set and bit 4 clear count as reachable, and bit 18 set beside 2 does not
  // change that; none of these rows is reported as WWAN.
  for (const Row& row : {Row{0, false}, Row{2, true}, Row{2 | 4, false}, Row{4, false}, Row{2 | (1u << 18), true}}) {
    EXPECT_EQ(VDTCORReachabilityFlagsReachable(row.flags), row.reachable) << row.flags;
    EXPECT_FALSE(VDTCORReachabilityFlagsContainWWAN(row.flags));
  }
}

}  // namespace
}  // namespace kv::quenda
