// Counting lost events, taking and offering back the counts, and the client-metrics message.

#include <pb_decode.h>

#include <gtest/gtest.h>

#include "quenda/VelloranDataTransport/vdtcor_event_drop_reason.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_controller.h"
#include "quenda/core/promise.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "vdt_client_metrics.pb.h"

namespace kv::quenda {
namespace {

using testing::TempDir;
using testing::Waiter;

// Tests the metrics controller, which counts dropped events per log source and drop reason over a
// collection window. It also tests the metrics value, which encodes those counts as a
// client-metrics protobuf message, and the metadata archive. The controller is built over a
// flat-file storage and reads time from a lambda over now_, so each test marks window boundaries
// by assigning now_. A take through getAndResetMetrics returns the window's counts and starts a
// new window at the current time. offerMetrics merges taken counts back and restores the earlier
// start. kStart has a .9 fraction so that the encoded window shows truncation to whole seconds:
// 1700000000.9 becomes 1700000000000 ms.
constexpr double kStart = 1700000000.9;

class Payload : public VDTCOREventDataObject {
 public:
  // Gives every event built here a data object with a fixed one-byte body to serialize.
  Bytes transportBytes() const override { return bytesOf("x"); }
};

// Builds a CSH-target event whose mapping ID is the log source the counts are keyed by; make
// returns an optional, which is dereferenced directly.
VDTCOREvent eventOf(const std::string& mapping) {
  std::optional<VDTCOREvent> event = VDTCOREvent::make(mapping, kVDTCORTargetCSH);
  event->setDataObject(std::make_shared<Payload>());
  return *event;
}

// Blocks until the promise resolves or rejects on the default promise queue and folds either
// outcome into a Result; an empty optional means wait() returned with no value set.
template <typename T>
std::optional<Result<T>> settle(const Promise<T>& promise) {
  Waiter<Result<T>> done;
  promise.observe(
      defaultPromiseQueue(), [&done](const T& value) { done.set(Result<T>(value)); },
      [&done](const QNDError& error) { done.set(Result<T>(error)); });
  return done.wait();
}

class MetricsControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage directory lives under the per-test temporary directory, so no state carries
    // between tests.
    storage_ = std::make_shared<VDTCORFlatFileStorage>(dir_.path() / "velloran-sdks-events", nullptr);
    // The clock lambda reads now_ through this, so assigning now_ later moves the controller's
    // time without sleeping.
    controller_ = std::make_shared<VDTCORMetricsController>(storage_, [this] { return now_; });
  }
  // Fails the test if promises it started are still outstanding after the wait.
  void TearDown() override { EXPECT_TRUE(waitForPromises(30)); }

  // Waits for the work queued on the store so far (the delegate calls only queue theirs).
  void drain() {
    Waiter<bool> done;
    // The storage queue runs tasks in order, so when this marker runs, the delegate work queued
    // before it has run too.
    storage_->runOnStorageQueue([&done] { done.set(true); });
    ASSERT_TRUE(done.wait());
  }

  TempDir dir_;
  Date now_ = Date::fromUnix(kStart);
  std::shared_ptr<VDTCORFlatFileStorage> storage_;
  std::shared_ptr<VDTCORMetricsController> controller_;
};

TEST_F(MetricsControllerTest, ExpiredEventsAreCountedPerLogSource) {
  // Three expired events from 1206 and one from 1974 are counted under the expired reason, which
  // the expected table shows as reason 1.
  controller_->storageDidRemoveExpiredEvents(*storage_,
                                             {eventOf("1206"), eventOf("1206"), eventOf("1206"), eventOf("1974")});
  // A single dropped event is counted under reason 2, beside 1974's expired count.
  controller_->storageDidDropEvent(*storage_, eventOf("1974"));
  // Both delegate calls only queue their work, so the take must not run before that work has
  // finished.
  drain();
  // Moves the clock so the taken window ends 100 seconds after it started.
  now_ = Date::fromUnix(kStart + 100);
  auto taken = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(taken && taken->ok());
  const VDTCORMetrics& metrics = taken->value();
  // Counts map each log source to a reason-to-count table: 1206 had three expirations, and 1974
  // had one expiration and one drop.
  const VDTCORLogSourceMetrics::Counts expected = {{"1206", {{1, 3}}}, {"1974", {{1, 1}, {2, 1}}}};
  EXPECT_EQ(metrics.logSourceMetrics.droppedEventCounterByLogSource, expected);
  EXPECT_EQ(metrics.collectionStartDate, Date::fromUnix(kStart));
  EXPECT_EQ(metrics.collectionEndDate, Date::fromUnix(kStart + 100));
  // With this storage, the taken metrics report a maximum cache size of 20000000.
  EXPECT_EQ(metrics.maxCacheSize, 20000000u);

  // The take restarted the window with empty counts.
  auto again = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(again && again->ok());
  EXPECT_TRUE(again->value().logSourceMetrics.droppedEventCounterByLogSource.empty());
  // The new window began at the clock value of the previous take.
  EXPECT_EQ(again->value().collectionStartDate, Date::fromUnix(kStart + 100));
}

// With nothing stored yet, the first take rejects, but it still opens a window, so the second take
// straight after it resolves.
TEST_F(MetricsControllerTest, ATakeWithNothingStoredFailsButStartsAWindow) {
  auto taken = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->ok());
  auto next = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(next && next->ok());
}

TEST_F(MetricsControllerTest, OfferingTakenMetricsBackRestoresTheCountsAndTheOldStart) {
  // Rejected-by-server drops are recorded as reason 5, as the expected counts below show.
  settle(controller_->logEventsDroppedForReason(VDTCOREventDropReasonRejectedByServer, {eventOf("1206")}));
  now_ = Date::fromUnix(kStart + 50);
  auto taken = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(taken && taken->ok());
  now_ = Date::fromUnix(kStart + 60);
  // This drop lands in the window opened by the take at kStart + 50.
  settle(controller_->logEventsDroppedForReason(VDTCOREventDropReasonRejectedByServer, {eventOf("1206")}));
  // Offering the taken metrics back merges their count with the one logged since, and the window
  // start reverts to kStart.
  settle(controller_->offerMetrics(taken->value()));
  auto back = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(back && back->ok());
  EXPECT_EQ(back->value().collectionStartDate, Date::fromUnix(kStart));
  // 1 from the offered metrics plus 1 logged after the take gives 2 under reason 5.
  const VDTCORLogSourceMetrics::Counts expected = {{"1206", {{5, 2}}}};
  EXPECT_EQ(back->value().logSourceMetrics.droppedEventCounterByLogSource, expected);
}

TEST_F(MetricsControllerTest, OfferingNothingOrIntoAnEmptyStoreFollowsTheRules) {
  // Offering no metrics resolves successfully and changes nothing.
  auto nothing = settle(controller_->offerMetrics(std::nullopt));
  ASSERT_TRUE(nothing && nothing->ok());
  // The arguments are start, end, per-source counts, current and maximum cache size, and app
  // namespace; offered into an empty store, the start and counts become the stored window.
  VDTCORMetrics offered(Date::fromUnix(kStart - 10), Date::fromUnix(kStart), {{{"1206", {{1, 4}}}}}, 0, 0, "b");
  settle(controller_->offerMetrics(offered));
  auto taken = settle(controller_->getAndResetMetrics());
  ASSERT_TRUE(taken && taken->ok());
  // The offered start is kept instead of the current clock value.
  EXPECT_EQ(taken->value().collectionStartDate, Date::fromUnix(kStart - 10));
  EXPECT_EQ(taken->value().logSourceMetrics, offered.logSourceMetrics);
}

// The start 1700000000.9 and the end 1700000100.2 are truncated to whole seconds before conversion
// to milliseconds.
TEST(VDTCORMetrics, TheMessageCarriesWholeSecondsAndEveryCount) {
  VDTCORMetrics metrics(Date::fromUnix(kStart), Date::fromUnix(1700000100.2), {{{"1206", {{1, 3}, {9, 2}}}, {"1974", {{5, 1}}}}},
                        1234, 20000000, "com.example.host");
  // transportBytes must equal the encoded message, so an event carrying these metrics sends
  // exactly this protobuf.
  std::optional<Bytes> bytes = metrics.encoded();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(metrics.transportBytes(), *bytes);

  // init_zero leaves at zero any field the bytes do not set.
  velloran_metrics_ClientMetrics decoded = velloran_metrics_ClientMetrics_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(bytes->data(), bytes->size());
  ASSERT_TRUE(pb_decode(&stream, velloran_metrics_ClientMetrics_fields, &decoded));
  EXPECT_EQ(decoded.window.start_ms, 1700000000000);
  EXPECT_EQ(decoded.window.end_ms, 1700000100000);
  // There is one repeated entry per log source, with 1206 first and 1974 second.
  ASSERT_EQ(decoded.log_source_metrics_count, 2);
  const auto& first = decoded.log_source_metrics[0];
  // log_source is a decoded bytes pointer, so the string is built from its data and size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.log_source->bytes), first.log_source->size), "1206");
  ASSERT_EQ(first.log_event_dropped_count, 2);
  EXPECT_EQ(first.log_event_dropped[0].events_dropped_count, 3);
  // A known reason, 1 here, passes through unchanged.
  EXPECT_EQ(first.log_event_dropped[0].reason, 1);
  EXPECT_EQ(first.log_event_dropped[1].reason, 0);  // 9 is not a reason the message knows
  EXPECT_EQ(decoded.global_metrics.storage_metrics.current_cache_size_bytes, 1234);
  EXPECT_EQ(decoded.global_metrics.storage_metrics.max_cache_size_bytes, 20000000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.app_namespace->bytes), decoded.app_namespace->size),
            "com.example.host");
  // Frees the pointer fields that pb_decode allocated while decoding.
  pb_release(velloran_metrics_ClientMetrics_fields, &decoded);

  // The wrapping event uses mapping ID 1710 rather than either log source it counts, and its
  // payload is the same encoded message.
  std::optional<VDTCOREvent> event = VDTCOREventWithMetrics(metrics, kVDTCORTargetCSH);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->mappingID(), "1710");
  EXPECT_EQ(event->serializedDataObjectBytes(), *bytes);
}

TEST(VDTCORMetrics, DatesOutsideTheRangeDoNotOverflow) {
  struct Row {
    double unix_seconds;
    std::int64_t millis;
  };
  // Each row pairs seconds with the expected milliseconds: -1.5 truncates toward zero to -1000,
  // ±1e300 clamp to the int64 limits, and NaN gives 0.
  for (const Row& row : {Row{kStart, 1700000000000}, Row{-1.5, -1000}, Row{1e300, INT64_MAX}, Row{-1e300, INT64_MIN},
                         Row{std::numeric_limits<double>::quiet_NaN(), 0}}) {
    EXPECT_EQ(VDTLBTWholeSecondsInMillis(Date::fromUnix(row.unix_seconds)), row.millis) << row.unix_seconds;
  }
}

TEST(VDTCORMetricsMetadata, ArchivesRoundTripAndJunkIsRefused) {
  // The counts include the non-numeric log source x, to show that such keys survive the round
  // trip.
  VDTCORMetricsMetadata metadata{Date{12.5}, {{{"1206", {{1, 3}}}, {"x", {{5, 9}}}}}};
  std::optional<Bytes> archive = metadata.archive();
  ASSERT_TRUE(archive);
  EXPECT_EQ(VDTCORMetricsMetadata::unarchive(*archive), metadata);
  // Refused inputs are empty bytes, JSON without a class tag, a class tag with no fields, and a
  // counts table whose reason key is x instead of a number.
  for (const char* junk : {"", "{}", R"({"$class":"VDTCORMetricsMetadata"})",
                           R"({"$class":"VDTCORMetricsMetadata","collectionStartDate":1,"logSourceMetrics":{"droppedEventCounterByLogSource":{"a":{"x":1}}}})"}) {
    EXPECT_FALSE(VDTCORMetricsMetadata::unarchive(bytesOf(junk))) << junk;
  }
}

}  // namespace
}  // namespace kv::quenda
