// Sending events: transports, the transformer stage and the registrar.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_transformer.h"
#include "quenda/VelloranDataTransport/vdtcor_transport.h"
#include "quenda/core/tests/quenda_test_support.h"

namespace kv::quenda {
namespace {

using testing::ConsoleCapture;
using testing::Waiter;

// Tests the path an event takes from a transport, through the transformer stage, to the storage
// the registrar holds for the event's target, and also tests the registrar's bookkeeping. A
// transport is made from a mapping ID, a list of event transformers, a target and a stage. It
// hands events to the stage, which runs the transformers in order and stores what survives.
// RecordingStorage stands in for real storage by keeping a copy of each stored event, and the
// fixture registers one instance for both the CSH and FLL targets. The tests check that each
// send's completion runs once, whether the event is stored, dropped or refused.
class Payload : public VDTCOREventDataObject {
 public:
  Bytes transportBytes() const override { return bytesOf("data"); }
};

// A storage that keeps what it is given.
class RecordingStorage : public VDTCORStorageProtocol {
 public:
  // Copies the event under the lock but reports success after releasing it, so a completion that
  // calls stored() does not block on the same mutex.
  void storeEvent(std::shared_ptr<const VDTCOREvent> event, StoreCompletion completion) override {
    {
      std::lock_guard lock(mutex_);
      stored_.push_back(*event);
    }
    if (completion) completion(true, std::nullopt);
  }
  // These storage calls have empty bodies and never run their callbacks, because these tests only
  // store events.
  void hasEventsForTarget(long, std::function<void(bool)>) override {}
  void batchWithEventSelector(const VDTCORStorageEventSelector&, Date, BatchCompletion) override {}
  void removeBatchWithID(std::int32_t, long, bool, std::function<void()>) override {}
  void batchIDsForTarget(long, BatchIDsCompletion) override {}
  void libraryDataForKey(const std::string&, FetchHandler, NewValueProducer) override {}
  void storeLibraryData(const Bytes&, const std::string&, ErrorCompletion) override {}
  void removeLibraryDataForKey(const std::string&, ErrorCompletion) override {}
  void storageSizeWithCallback(std::function<void(std::uint64_t)>) override {}
  void checkForExpirations() override {}
  // The delegate is kept so the registrar test can see which object registration installed.
  void setDelegate(std::weak_ptr<VDTCORStorageDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }

  // Returns a copy, so callers can inspect it while sends continue.
  VDTCOREventSet stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  std::shared_ptr<VDTCORStorageDelegate> delegate() {
    std::lock_guard lock(mutex_);
    // Returns empty once the delegate is destroyed, since only a weak reference is held.
    return delegate_.lock();
  }

 private:
  std::mutex mutex_;
  VDTCOREventSet stored_;
  std::weak_ptr<VDTCORStorageDelegate> delegate_;
};

class Transformer : public VDTCOREventTransformer {
 public:
  // Wraps a lambda so each table row can build transformers inline; a lambda that returns nullopt
  // drops the event.
  explicit Transformer(std::function<std::optional<VDTCOREvent>(VDTCOREvent)> body) : body_(std::move(body)) {}
  std::optional<VDTCOREvent> transformVDTEvent(VDTCOREvent event) override { return body_(std::move(event)); }

 private:
  std::function<std::optional<VDTCOREvent>(VDTCOREvent)> body_;
};

// Holds what a send's completion reported, so the Waiter can pass it back to the test thread.
struct Outcome {
  bool written = false;
  std::optional<QNDError> error;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CSH transport used below needs a storage for its target; FLL shares the same instance.
    registrar_.registerStorage(storage_, kVDTCORTargetCSH);
    registrar_.registerStorage(storage_, kVDTCORTargetFLL);
  }

  // Builds a fresh CSH transport with mapping 1206 on each call, all over the shared stage; make
  // is dereferenced because these arguments are accepted.
  VDTCORTransport transport(std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers = {}) {
    return *VDTCORTransport::make("1206", std::move(transformers), kVDTCORTargetCSH, transformer_);
  }

  VDTCORRegistrar registrar_;
  VDTCORTransformer transformer_{registrar_};
  std::shared_ptr<RecordingStorage> storage_ = std::make_shared<RecordingStorage>();
};

TEST_F(TransportTest, EventsForTheTransportCarryItsMappingAndTarget) {
  std::shared_ptr<VDTCOREvent> event = transport().eventForTransport();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->mappingID(), "1206");
  // The CSH target is 1002, and a new event starts at tier 3.
  EXPECT_EQ(event->target(), 1002);
  EXPECT_EQ(event->qosTier(), 3);
  // Product data given to the factory is carried on the event it returns.
  std::shared_ptr<VDTCOREvent> with_product = transport().eventForTransportWithProductData(VDTCORProductData{5});
  EXPECT_EQ(with_product->productData(), VDTCORProductData{5});
}

TEST_F(TransportTest, BadTransportsAreRefused) {
  ConsoleCapture capture;
  // An empty mapping ID and a target of 0 each make make() return empty and log its message.
  EXPECT_FALSE(VDTCORTransport::make("", {}, 1002, transformer_));
  EXPECT_FALSE(VDTCORTransport::make("1206", {}, 0, transformer_));
  EXPECT_TRUE(capture.contains("A mapping ID cannot be nil or empty"));
  EXPECT_TRUE(capture.contains("A target cannot be negative or 0"));
}

TEST_F(TransportTest, ATelemetryEventIsStoredAsACopyWithTier1AndAClock) {
  std::shared_ptr<VDTCOREvent> event = transport().eventForTransport();
  event->setDataObject(std::make_shared<Payload>());
  Waiter<Outcome> done;
  // The completion may run off the test thread, so its result is handed over through a Waiter.
  transport().sendTelemetryEvent(event, [&done](bool written, std::optional<QNDError> error) {
    done.set({written, error});
  });
  ASSERT_TRUE(done.wait()->written);
  ASSERT_EQ(storage_->stored().size(), 1u);
  const VDTCOREvent stored = storage_->stored()[0];
  // The stored copy has tier 1, a clock snapshot and the caller's event ID.
  EXPECT_EQ(stored.qosTier(), 1);
  EXPECT_TRUE(stored.clockSnapshot());
  EXPECT_EQ(stored.eventID(), event->eventID());
  // The caller's event also has its tier set to 1, but only the stored copy gets a clock snapshot.
  EXPECT_EQ(event->qosTier(), 1);
  EXPECT_FALSE(event->clockSnapshot());
}

// A tier-1 event sent as a data event is still stored, but an assertion message pointing to the
// telemetry call is logged.
TEST_F(TransportTest, ATier1DataEventIsSentWithAnAssertion) {
  ConsoleCapture capture;
  std::shared_ptr<VDTCOREvent> event = transport().eventForTransport();
  event->setDataObject(std::make_shared<Payload>());
  event->setQosTier(1);
  Waiter<Outcome> done;
  transport().sendDataEvent(event, [&done](bool written, std::optional<QNDError> error) { done.set({written, error}); });
  EXPECT_TRUE(done.wait()->written);
  EXPECT_TRUE(capture.contains("Use -sendTelemetryEvent, please."));
}

TEST_F(TransportTest, TransformersRunInOrderAndCanDropTheEvent) {
  struct Row {
    const char* name;
    std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers;
    bool written;
    std::optional<long> stored_tier;
  };
  // Each set_tier transformer overwrites the tier, so the last one that runs decides the stored
  // tier.
  auto set_tier = [](long tier) {
    return std::make_shared<Transformer>([tier](VDTCOREvent e) -> std::optional<VDTCOREvent> {
      e.setQosTier(tier);
      return e;
    });
  };
  auto drop = std::make_shared<Transformer>([](VDTCOREvent) -> std::optional<VDTCOREvent> { return std::nullopt; });
  // With no transformers the default tier 3 is kept, and 5 then 2 stores 2. A dropping or null
  // transformer ends the chain, so nothing is stored and the later set_tier has no effect.
  const Row rows[] = {
      {"none", {}, true, 3},
      {"two in order", {set_tier(5), set_tier(2)}, true, 2},
      {"second drops", {set_tier(5), drop, set_tier(2)}, false, std::nullopt},
      {"missing transformer", {set_tier(5), nullptr, set_tier(2)}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    // Each row gets its own storage, registrar and stage, so stored events do not carry over
    // between rows.
    auto storage = std::make_shared<RecordingStorage>();
    VDTCORRegistrar registrar;
    registrar.registerStorage(storage, kVDTCORTargetCSH);
    VDTCORTransformer stage(registrar);
    VDTCORTransport sender = *VDTCORTransport::make("1206", row.transformers, kVDTCORTargetCSH, stage);
    std::shared_ptr<VDTCOREvent> event = sender.eventForTransport();
    event->setDataObject(std::make_shared<Payload>());
    std::atomic<int> calls{0};
    Waiter<Outcome> done;
    // Counts completions, to confirm a single callback per send even when the event is dropped.
    sender.sendDataEvent(event, [&](bool written, std::optional<QNDError> error) {
      ++calls;
      done.set({written, error});
    });
    std::optional<Outcome> outcome = done.wait();
    ASSERT_TRUE(outcome) << row.name;
    EXPECT_EQ(outcome->written, row.written) << row.name;
    if (!row.written) {
      // A dropped event reports not written with no error, which sets it apart from a failed
      // store.
      EXPECT_FALSE(outcome->error) << row.name;
    }
    // Nothing more follows on the stage's queue.
    Waiter<bool> flushed;
    stage.transformEvent(nullptr, {}, [&flushed](bool, std::optional<QNDError>) { flushed.set(true); });
    ASSERT_TRUE(flushed.wait());
    // Exactly one completion, even for rows whose event was dropped.
    EXPECT_EQ(calls.load(), 1) << row.name;
    if (row.stored_tier) {
      ASSERT_EQ(storage->stored().size(), 1u) << row.name;
      EXPECT_EQ(storage->stored()[0].qosTier(), *row.stored_tier) << row.name;
    } else {
      EXPECT_TRUE(storage->stored().empty()) << row.name;
    }
  }
}

TEST_F(TransportTest, AMissingEventCompletesOnceWithFailure) {
  ConsoleCapture capture;
  int calls = 0;
  bool written = true;
  // A null event fails synchronously: the completion has run by the time sendDataEvent returns.
  transport().sendDataEvent(nullptr, [&](bool w, std::optional<QNDError>) {
    ++calls;
    written = w;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(written);
  EXPECT_TRUE(capture.contains("You can't send a nil event"));
  calls = 0;
  // The stage refuses a null event in the same way, once and at once, with its own log message.
  transformer_.transformEvent(nullptr, {}, [&](bool w, std::optional<QNDError>) {
    ++calls;
    written = w;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.contains("You can't write a nil event"));
}

TEST_F(TransportTest, AnEventForATargetWithoutStorageFails) {
  // No storage is registered for the INT target in this fixture, so the send fails with an error,
  // unlike a transformer drop.
  VDTCORTransport other = *VDTCORTransport::make("x", {}, kVDTCORTargetINT, transformer_);
  std::shared_ptr<VDTCOREvent> event = other.eventForTransport();
  event->setDataObject(std::make_shared<Payload>());
  Waiter<Outcome> done;
  other.sendDataEvent(event, [&done](bool written, std::optional<QNDError> error) { done.set({written, error}); });
  std::optional<Outcome> outcome = done.wait();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->written);
  EXPECT_TRUE(outcome->error);
}

// Its methods return at once without touching any state; only its identity matters, as a value
// stored by the registrar and installed as the delegate.
class NullController : public VDTCORMetricsControllerProtocol {
 public:
  Promise<Empty> logEventsDroppedForReason(long, const VDTCOREventSet&) override { return Promise<Empty>::resolved(Empty{}); }
  Promise<VDTCORMetrics> getAndResetMetrics() override {
    return Promise<VDTCORMetrics>::rejected(QNDError("test", 1));
  }
  Promise<Empty> offerMetrics(const std::optional<VDTCORMetrics>&) override { return Promise<Empty>::resolved(Empty{}); }
  void storageDidRemoveExpiredEvents(VDTCORStorageProtocol&, const VDTCOREventSet&) override {}
  void storageDidDropEvent(VDTCORStorageProtocol&, const VDTCOREvent&) override {}
};

// Does nothing on upload; it serves only as a value in the registrar.
class NullUploader : public VDTCORUploader {
 public:
  void uploadTarget(long, long) override {}
};

TEST(VDTCORRegistrar, LaterRegistrationsReplaceAndTheControllerBecomesTheDelegate) {
  VDTCORRegistrar registrar;
  auto first = std::make_shared<NullUploader>();
  auto second = std::make_shared<NullUploader>();
  // The second registration for 1002 replaces the first, and reusing first for 1001 adds a new
  // key, so two entries remain.
  registrar.registerUploader(first, 1002);
  registrar.registerUploader(second, 1002);
  registrar.registerUploader(first, 1001);
  const auto uploaders = registrar.targetToUploader();
  EXPECT_EQ(uploaders.size(), 2u);
  EXPECT_EQ(uploaders.at(1002), second);

  auto storage = std::make_shared<RecordingStorage>();
  auto controller = std::make_shared<NullController>();
  // Registering the controller for 1002, which already has this storage, makes the controller the
  // storage's delegate.
  registrar.registerStorage(storage, 1002);
  registrar.registerStorage(storage, 999);
  registrar.registerMetricsController(controller, 1002);
  // A later storage registration for a target without a controller keeps the delegate.
  registrar.registerStorage(storage, 1000);
  // Three storage targets are held: 1002, 999 and 1000.
  EXPECT_EQ(registrar.targetToStorage().size(), 3u);
  EXPECT_EQ(storage->delegate(), controller);
  EXPECT_EQ(registrar.metricsControllerForTarget(1002), controller);
  // No controller was registered for 1001.
  EXPECT_FALSE(registrar.metricsControllerForTarget(1001));
  EXPECT_FALSE(registrar.storagePromiseForTarget(1002));  // the recording storage has no promise forms
}

}  // namespace
}  // namespace kv::quenda
