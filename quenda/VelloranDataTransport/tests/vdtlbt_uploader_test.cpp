// The uploader against a scripted HTTP client: what it sends and what it does with each answer.

#include <pb_decode.h>
#include <pb_encode.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_event_drop_reason.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_controller.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_conditions.h"
#include "quenda/VelloranDataTransport/vdtlbt_compression_helper.h"
#include "quenda/VelloranDataTransport/vdtlbt_uploader.h"
#include "quenda/core/promise.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "quenda/core/vul_gzip.h"
#include "vdt_client_metrics.pb.h"
#include "vdt_log_request.pb.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using testing::FakeHTTPClient;
using testing::TempDir;
using testing::Waiter;
using testing::waitUntil;

// Drives VDTLBTUploader with a FakeHTTPClient whose answers are scripted and can be held back, a
// VDTCORFlatFileStorage in a fresh directory per run, and a clock the test sets by hand. Each test
// stores events, calls uploadTarget directly, waits for the finished-operation observer and for
// pending promises, then decodes the recorded requests with the generated nanopb descriptors and
// counts the files left in the store. Table tests call TearDown and SetUp for each row, so every
// row starts from an empty store, a fresh fake client and the clock back at kClockMillis.
constexpr std::int64_t kClockMillis = 1750000000000;
constexpr long kWifi = VDTCORUploadConditionWifiData;
// Adding the high-priority condition is what lets an upload go out despite a back end's wait, as
// the wait test shows.
constexpr long kForced = VDTCORUploadConditionWifiData | VDTCORUploadConditionHighPriority;
// Target 1002's upload URL; tests pick out the crash-target requests by comparing with it.
const char* kURL = "https://upload.example.test/v1/logs/csh";

class Payload : public VDTCOREventDataObject {
 public:
  explicit Payload(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes transportBytes() const override { return bytes_; }

 private:
  Bytes bytes_;
};

// Encodes a LogResponse with only the wait set; 32 bytes is room enough for that one field.
Bytes logResponse(std::int64_t wait) {
  velloran_lbt_LogResponse response = velloran_lbt_LogResponse_init_zero;
  response.has_next_request_wait_millis = true;
  response.next_request_wait_millis = wait;
  Bytes out(32);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  EXPECT_TRUE(pb_encode(&stream, velloran_lbt_LogResponse_fields, &response));
  out.resize(stream.bytes_written);
  return out;
}

// A request body, gunzipped when needed.
Bytes rawBody(const QNDHTTPRequest& request) {
  // A body without the gzip header is returned unchanged.
  if (!VDTLBTCompressionHelper::isGzipped(request.body)) return request.body;
  return *VULGzip::dataByInflatingGzippedData(request.body);
}

// The event payloads of a request, per LogRequest.
std::vector<std::vector<Bytes>> payloadsOf(const QNDHTTPRequest& request) {
  // A body that cannot be read fails the test and yields an empty list, so callers can still index
  // safely after checking size.
  std::optional<std::vector<std::vector<Bytes>>> payloads = testing::eventPayloadsOf(rawBody(request));
  EXPECT_TRUE(payloads);
  return payloads.value_or(std::vector<std::vector<Bytes>>{});
}

// The decoded BatchedLogRequest of a request body (gunzipped when needed); released by the caller.
velloran_lbt_BatchedLogRequest decodeBody(const QNDHTTPRequest& request) {
  // The raw copy lives until decoding ends; the pointer fields allocated by pb_decode belong to
  // the returned struct.
  const Bytes raw = rawBody(request);
  velloran_lbt_BatchedLogRequest batch = velloran_lbt_BatchedLogRequest_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(raw.data(), raw.size());
  EXPECT_TRUE(pb_decode(&stream, velloran_lbt_BatchedLogRequest_fields, &batch));
  return batch;
}

std::set<std::int32_t> logSourcesOf(const QNDHTTPRequest& request) {
  velloran_lbt_BatchedLogRequest batch = decodeBody(request);
  std::set<std::int32_t> sources;
  // A set, so the comparison ignores the order of LogRequests in the batch.
  for (pb_size_t i = 0; i < batch.log_request_count; ++i) sources.insert(batch.log_request[i].log_source);
  pb_release(velloran_lbt_BatchedLogRequest_fields, &batch);
  return sources;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows of a table run SetUp again: each run gets a store of its own.
    root_ = dir_.path() / ("run" + std::to_string(++runs_)) / "velloran-sdks-events";
    {
      std::lock_guard lock(finished_mutex_);
      // Drops the records of earlier rows so finished counts start at zero.
      finished_.clear();
    }
    // No coordinator is attached, so uploads happen only through uploadTarget; the storage's date
    // callback returns a fixed time.
    storage_ = std::make_shared<VDTCORFlatFileStorage>(root_, nullptr,
                                                       [] { return Date::fromUnix(1750000000); });
    metrics_ = std::make_shared<VDTCORMetricsController>(storage_);
    http_ = std::make_shared<FakeHTTPClient>();
    // Resets the fake clock's time to kClockMillis, undoing any setClock from an earlier row.
    setClock(kClockMillis);
    // registrar_ persists across rows; storage is registered for 1000 to 1003, the metrics
    // controller only for 1002.
    for (long target : {1000L, 1001L, 1002L, 1003L}) registrar_.registerStorage(storage_, target);
    registrar_.registerMetricsController(metrics_, 1002);
    VDTLBTUploader::Configuration configuration;
    configuration.registrar = &registrar_;
    // Three targets have upload URLs; 1003 has storage but no URL.
    configuration.uploadURLs = {{1002, kURL},
                                {1001, "https://upload.example.test/v1/logs/fll"},
                                {1000, "https://upload.example.test/v1/logs/lbt"}};
    configuration.apiKey = "test-key";
    configuration.http = http_;
    // The clock is read under clock_mutex_ because setClock may run while an upload is under way.
    configuration.clock = [this] {
      std::lock_guard lock(clock_mutex_);
      return clock_;
    };
    configuration.client.osMajorVersion = "12.8";
    configuration.client.osFullVersion = "12.8.0";
    configuration.client.applicationBuild = "77";
    configuration.client.applicationBundleID = "com.example.host";
    uploader_ = std::make_shared<VDTLBTUploader>(configuration);
    // Records, in finishing order, whether each operation actually attempted an upload.
    uploader_->setOperationFinishedObserver([this](const VDTLBTUploadOperation& operation) {
      std::lock_guard lock(finished_mutex_);
      finished_.push_back(operation.uploadAttempted());
    });
  }
  void TearDown() override { EXPECT_TRUE(waitForPromises(30)); }

  void setClock(std::int64_t millis) {
    std::lock_guard lock(clock_mutex_);
    clock_.timeMillis = millis;
  }

  // Defaults to mapping "1206", target 1002 and 200 bytes of 'p'; returns the stored event so
  // tests can compare its serialized bytes with what was sent.
  VDTCOREvent store(long tier, const std::string& mapping = "1206", long target = 1002, Bytes payload = Bytes(200, 'p')) {
    std::optional<VDTCOREvent> event = VDTCOREvent::make(mapping, target);
    event->setDataObject(std::make_shared<Payload>(std::move(payload)));
    event->setQosTier(tier);
    // The snapshot is 5000 ms before the request time, with offset 7200 s and uptime 3000000000,
    // which the encoder reports as 3000 ms.
    event->setClockSnapshot(VDTCORClock{kClockMillis - 5000, 7200, 1, 3000000000});
    Waiter<bool> done;
    // Storage receives a shared const copy; the callback's result is awaited before returning.
    storage_->storeEvent(std::make_shared<const VDTCOREvent>(*event),
                         [&done](bool written, std::optional<QNDError>) { done.set(written); });
    EXPECT_TRUE(*done.wait());
    return *event;
  }

  // Runs one upload request of the coordinator and waits until its operation finished.
  void upload(long target, long conditions) {
    std::size_t before = finishedCount();
    uploader_->uploadTarget(target, conditions);
    // Waits for one more finished operation than were counted before the call.
    ASSERT_TRUE(waitUntil([&] { return finishedCount() > before; }));
    // The batch's deletion or return to the store happens in promises, which must settle before
    // the store is read.
    ASSERT_TRUE(waitForPromises(30));
  }

  std::size_t finishedCount() {
    std::lock_guard lock(finished_mutex_);
    return finished_.size();
  }

  std::size_t eventFiles(long target = 1002) {
    std::size_t count = 0;
    std::error_code ec;
    // Recursive, counting regular files only; a missing directory counts as zero instead of
    // throwing.
    for (const auto& entry : fs::recursive_directory_iterator(
             root_ / "VDTCORFlatFileStorage/vdt_event_data" / std::to_string(target), ec)) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }
  std::size_t batchDirectories() {
    std::size_t count = 0;
    std::error_code ec;
    // Each batch taken from storage has a directory here; zero means every batch was deleted or
    // returned.
    for (const auto& entry :
         fs::directory_iterator(root_ / "VDTCORFlatFileStorage/vdt_batch_data", ec)) {
      (void)entry;
      ++count;
    }
    return count;
  }
  std::optional<std::int64_t> waitSet() {
    std::optional<VDTCORClock> next = uploader_->nextUploadTimeForTarget(1002);
    if (!next) return std::nullopt;
    // Relative to kClockMillis: a 60000 ms wait answered at that time gives 60000, and nullopt
    // means the uploader holds no next time.
    return next->timeMillis - kClockMillis;
  }

  TempDir dir_;
  int runs_ = 0;
  fs::path root_;
  VDTCORRegistrar registrar_;
  std::shared_ptr<VDTCORFlatFileStorage> storage_;
  std::shared_ptr<VDTCORMetricsController> metrics_;
  std::shared_ptr<FakeHTTPClient> http_;
  std::mutex clock_mutex_;
  VDTCORClock clock_{kClockMillis, 0, 1, 5000000000};
  std::shared_ptr<VDTLBTUploader> uploader_;
  std::mutex finished_mutex_;
  std::vector<bool> finished_;
};

TEST_F(UploaderTest, TheRequestCarriesItsHeadersInOrderAndTheBatchAsProtocolBuffers) {
  const VDTCOREvent crash = store(4);
  http_->script({{200, {}, logResponse(0)}});
  upload(1002, kForced);
  ASSERT_EQ(http_->requests().size(), 1u);
  const QNDHTTPRequest request = http_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, kURL);
  // A vector of pairs, so order and values must both match exactly.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Vell-Api-Key", "test-key"},
      {"Content-Encoding", "gzip"},
      {"Content-Type", "application/x-protobuf"},
      {"Accept-Encoding", "gzip"},
      {"User-Agent", "datatransport/0.0.1 cshsupport/0.0.1 apple/"}};
  EXPECT_EQ(request.headers, headers);

  velloran_lbt_BatchedLogRequest batch = decodeBody(request);
  ASSERT_EQ(batch.log_request_count, 1);
  const velloran_lbt_LogRequest& log = batch.log_request[0];
  EXPECT_EQ(log.log_source, 1206);
  EXPECT_EQ(log.client_info.client_type, 15);
  ASSERT_TRUE(log.client_info.has_mac_client_info);
  const auto text = [](const pb_bytes_array_t* a) {
    return a ? std::string(reinterpret_cast<const char*>(a->bytes), a->size) : std::string("<none>");
  };
  EXPECT_EQ(text(log.client_info.mac_client_info.os_major_version), "12.8");
  EXPECT_EQ(text(log.client_info.mac_client_info.os_full_version), "12.8.0");
  EXPECT_EQ(text(log.client_info.mac_client_info.application_build), "77");
  EXPECT_EQ(text(log.client_info.mac_client_info.application_bundle_id), "com.example.host");
  EXPECT_EQ(log.request_time_ms, kClockMillis);
  // The fixture clock's uptime 5000000000 divided by 1000000 gives 5000.
  EXPECT_EQ(log.request_uptime_ms, 5000);
  // The request carries no qos tier even though the event is tier 4.
  EXPECT_FALSE(log.has_qos_tier);
  ASSERT_EQ(log.log_event_count, 1);
  EXPECT_EQ(log.log_event[0].event_time_ms, kClockMillis - 5000);
  EXPECT_EQ(log.log_event[0].timezone_offset_seconds, 7200);
  EXPECT_EQ(log.log_event[0].event_uptime_ms, 3000);
  pb_release(velloran_lbt_BatchedLogRequest_fields, &batch);
  // The sent payload must equal the stored event's serialized data object.
  EXPECT_EQ(payloadsOf(request), (std::vector<std::vector<Bytes>>{{*crash.serializedDataObjectBytes()}}));

  EXPECT_EQ(eventFiles(), 0u);
  // After a successful answer no event file and no batch directory is left.
  EXPECT_EQ(batchDirectories(), 0u);
}

TEST_F(UploaderTest, EachAnswerDeletesOrReturnsTheBatchAndSetsTheNextUploadTime) {
  struct Row {
    const char* name;
    FakeHTTPClient::Answer answer;
    bool kept;  // the event is back in the store
    std::optional<std::int64_t> wait;
  };
  // Each row gives the scripted answer, whether the event returns to the store and the expected
  // next-upload wait relative to kClockMillis.
  const Row rows[] = {
      {"200 with a wait", {200, {}, logResponse(60000)}, false, 60000},
      {"200 with a body that is no LogResponse", {200, {}, bytesOf("\xff\xff\xff")}, false, 900000},
      {"503 without body or Retry-After", {503, {}, {}}, true, 900000},
      {"503 with Retry-After 120", {503, {{"Retry-After", "120"}}, {}}, true, 120000},
      {"429", {429, {}, {}}, true, 900000},
      {"408 is kept like 429", {408, {}, {}}, true, 900000},
      {"404", {404, {}, {}}, true, 900000},
      {"500", {500, {}, {}}, true, 900000},
      {"400", {400, {}, {}}, false, 900000},
      {"418", {418, {}, {}}, false, 900000},
      {"no answer at all", {0, {}, {}, true}, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // TearDown drains the previous row's promises before SetUp builds a fresh store, client and
    // uploader.
    TearDown();
    SetUp();
    store(4);
    http_->script({row.answer});
    upload(1002, kForced);
    EXPECT_EQ(eventFiles(), row.kept ? 1u : 0u);
    EXPECT_EQ(batchDirectories(), 0u);
    // Retry-After 120 seconds becomes 120000 ms; the other rows expect 900000 ms or, for the 200
    // with a wait, the 60000 ms from the body.
    EXPECT_EQ(waitSet(), row.wait);
  }
}

TEST_F(UploaderTest, A400CountsTheBatchAsRejectedAndTheNextUploadCarriesTheMetrics) {
  // A first take starts the metrics window.
  Waiter<bool> started;
  metrics_->getAndResetMetrics().observe(
      defaultPromiseQueue(), [&](const VDTCORMetrics&) { started.set(true); }, [&](const QNDError&) { started.set(false); });
  // Waits for the first take either way, whether it succeeds or fails.
  started.wait();
  store(4);
  // Answers are consumed in order: 400 for the first upload, 200 for the second.
  http_->script({{400, {}, {}}, {200, {}, logResponse(0)}});
  upload(1002, kForced);
  store(4);
  upload(1002, kForced);
  ASSERT_EQ(http_->requests().size(), 2u);
  // The second request carries both the stored event's source and 1710, the one carrying metrics.
  EXPECT_EQ(logSourcesOf(http_->requests()[1]), (std::set<std::int32_t>{1206, 1710}));

  velloran_lbt_BatchedLogRequest batch = decodeBody(http_->requests()[1]);
  const std::vector<std::vector<Bytes>> payloads = payloadsOf(http_->requests()[1]);
  // The payload lists and log requests must line up, so index i picks the payloads of log request
  // i.
  ASSERT_EQ(payloads.size(), batch.log_request_count);
  bool found_reason_5 = false;
  for (pb_size_t i = 0; i < batch.log_request_count; ++i) {
    const auto& log = batch.log_request[i];
    if (log.log_source != 1710) continue;
    ASSERT_EQ(log.log_event_count, 1);
    ASSERT_EQ(payloads[i].size(), 1u);
    const Bytes& payload = payloads[i][0];
    velloran_metrics_ClientMetrics metrics = velloran_metrics_ClientMetrics_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(payload.data(), payload.size());
    ASSERT_TRUE(pb_decode(&stream, velloran_metrics_ClientMetrics_fields, &metrics));
    for (pb_size_t s = 0; s < metrics.log_source_metrics_count; ++s) {
      const auto& source = metrics.log_source_metrics[s];
      // The source name is a bytes field, copied into a string for comparison.
      const std::string name(reinterpret_cast<const char*>(source.log_source->bytes), source.log_source->size);
      for (pb_size_t d = 0; d < source.log_event_dropped_count; ++d) {
        // The rejected batch held one event, so the entry sought is reason 5 with one event
        // dropped.
        if (name == "1206" && source.log_event_dropped[d].reason == 5 &&
            source.log_event_dropped[d].events_dropped_count == 1) {
          found_reason_5 = true;
        }
      }
    }
    pb_release(velloran_metrics_ClientMetrics_fields, &metrics);
  }
  pb_release(velloran_lbt_BatchedLogRequest_fields, &batch);
  EXPECT_TRUE(found_reason_5);
}

TEST_F(UploaderTest, TheBackEndsWaitBlocksOrdinaryUploadsButNotForcedOnes) {
  store(3);
  http_->script({{200, {}, logResponse(60000)}});
  // The forced upload is answered with a 60000 ms wait.
  upload(1002, kForced);
  ASSERT_EQ(http_->requests().size(), 1u);
  store(3);
  // An ordinary upload inside the wait sends nothing and leaves the new event stored.
  upload(1002, kWifi);
  EXPECT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(eventFiles(), 1u);
  // 59999 ms after the answer is still inside the 60000 ms wait.
  setClock(kClockMillis + 59999);
  upload(1002, kWifi);
  EXPECT_EQ(http_->requests().size(), 1u);
  // 60001 ms is past the wait, so the ordinary upload sends.
  setClock(kClockMillis + 60001);
  upload(1002, kWifi);
  EXPECT_EQ(http_->requests().size(), 2u);
  store(3);
  upload(1002, kWifi);  // blocked again by the second answer's wait
  EXPECT_EQ(http_->requests().size(), 2u);
  // The forced upload still goes out while the ordinary one is held back.
  upload(1002, kForced);
  EXPECT_EQ(http_->requests().size(), 3u);
}

TEST_F(UploaderTest, ConditionsChooseTheTiersThatAreBatched) {
  struct Row {
    const char* name;
    long conditions;
    // Events left in the store after the upload, out of six.
    std::size_t left;  // of tiers 0..5, one event each
  };
  for (const Row& row : {Row{"mobile", VDTCORUploadConditionMobileData, 4}, Row{"wifi", kWifi, 1},
                         Row{"forced", kForced, 0}}) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    // One event for each tier from 0 to 5, all for target 1002.
    for (long tier = 0; tier <= 5; ++tier) store(tier);
    http_->script({{200, {}, logResponse(0)}});
    // Mobile data is expected to leave four events, Wi-Fi one, forced none.
    upload(1002, row.conditions);
    EXPECT_EQ(eventFiles(), row.left);
  }
}

TEST_F(UploaderTest, GzipIsLeftOutWhenItDoesNotShortenTheBody) {
  // A one-byte payload, for which gzip would lengthen the body.
  store(4, "1206", 1002, Bytes{1});
  http_->script({{200, {}, logResponse(0)}});
  upload(1002, kForced);
  ASSERT_EQ(http_->requests().size(), 1u);
  const QNDHTTPRequest request = http_->requests()[0];
  EXPECT_FALSE(VDTLBTCompressionHelper::isGzipped(request.body));
  EXPECT_EQ(request.header("Content-Encoding"), nullptr);
  // The plain body still decodes as a batch for source 1206.
  EXPECT_EQ(logSourcesOf(request), (std::set<std::int32_t>{1206}));
}

TEST_F(UploaderTest, OrdinaryOperationsQueuedBehindOneThatSentARequestAreDropped) {
  store(4);
  store(3, "1974", 1001, Bytes(200, 's'));
  http_->script({{200, {}, logResponse(0)}, {200, {}, logResponse(0)}});
  // hold keeps the fake client's answers back, so the first request stays in flight.
  http_->hold();
  uploader_->uploadTarget(1002, kForced);
  // Once the request is recorded the forced operation has sent, and the next calls queue behind
  // it.
  ASSERT_TRUE(waitUntil([&] { return http_->requests().size() == 1; }));
  // The upload timer's burst: each target could send, none does before the next burst.
  uploader_->uploadTarget(1001, kWifi);
  // A second ordinary operation, this time for 1002 itself, queued behind the one in flight.
  uploader_->uploadTarget(1002, kWifi);
  http_->release();
  // All three operations must finish, including the two that never send.
  ASSERT_TRUE(waitUntil([&] { return finishedCount() == 3; }));
  ASSERT_TRUE(waitForPromises(30));
  EXPECT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(eventFiles(1001), 1u);
  std::lock_guard lock(finished_mutex_);
  // Only the first operation attempted an upload; both queued ordinary ones finished without
  // sending.
  EXPECT_EQ(finished_, (std::vector<bool>{true, false, false}));
}

// A crash report forced out at start leaves at once, whether an ordinary upload (the session
// events', by the upload timer) sent its request before it or is queued behind it: a forced
// operation is never dropped, and the ordinary one behind it still is.
TEST_F(UploaderTest, AForcedUploadGoesOutWhateverWasSentBeforeIt) {
  struct Row {
    const char* name;
    bool crash_first;
    std::size_t requests;
    std::size_t session_events_left;
  };
  // Crash first: the queued session upload is dropped, one request, session event kept. Session
  // first: the crash still goes, two requests, nothing left.
  for (const Row& row : {Row{"crash report first", true, 1, 1}, Row{"session event first", false, 2, 0}}) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    store(3, "1974", 1001, Bytes(200, 's'));
    const VDTCOREvent crash = store(4);
    http_->script({{200, {}, logResponse(0)}, {200, {}, logResponse(0)}});
    http_->hold();
    const std::pair<long, long> crash_upload{1002, kForced};
    const std::pair<long, long> session_upload{1001, kWifi};
    // Structured bindings refer to the chosen pair, so the same rows drive either order.
    const auto& [first_target, first_conditions] = row.crash_first ? crash_upload : session_upload;
    const auto& [second_target, second_conditions] = row.crash_first ? session_upload : crash_upload;
    uploader_->uploadTarget(first_target, first_conditions);
    // The first request is in flight before the second operation is queued.
    ASSERT_TRUE(waitUntil([&] { return http_->requests().size() == 1; }));
    uploader_->uploadTarget(second_target, second_conditions);
    http_->release();
    ASSERT_TRUE(waitUntil([&] { return finishedCount() == 2; }));
    ASSERT_TRUE(waitForPromises(30));

    const std::vector<QNDHTTPRequest> requests = http_->requests();
    EXPECT_EQ(requests.size(), row.requests);
    std::size_t crash_requests = 0;
    for (const QNDHTTPRequest& request : requests) {
      if (request.url != kURL) continue;
      ++crash_requests;
      const std::vector<std::vector<Bytes>> payloads = payloadsOf(request);
      ASSERT_FALSE(payloads.empty());
      // The crash payload must be the first LogRequest's only event.
      EXPECT_EQ(payloads[0], std::vector<Bytes>{*crash.serializedDataObjectBytes()});
    }
    EXPECT_EQ(crash_requests, 1u) << "the crash report was sent";
    EXPECT_EQ(eventFiles(1002), 0u);
    // The session event is kept only when its ordinary upload was dropped.
    EXPECT_EQ(eventFiles(1001), row.session_events_left);
  }
}

TEST_F(UploaderTest, RedirectsAreFollowedOnlyWithinTheSameHTTPSOriginForTheOwnTarget) {
  struct Row {
    const char* name;
    std::string location;
    std::size_t requests;
    bool kept;
  };
  // Only same-origin redirects are followed; another host, plain http or another port leaves the
  // request unanswered and the event kept.
  const Row rows[] = {
      {"same origin, relative", "/v2/logs/other", 2, false},
      {"same origin, absolute", "https://upload.example.test/elsewhere", 2, false},
      {"another host", "https://other.example.test/v1/logs/csh", 1, true},
      {"plain http", "http://upload.example.test/v1/logs/csh", 1, true},
      {"another port", "https://upload.example.test:8443/v1/logs/csh", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    store(4);
    // A 302 with the row's Location, then a 200 for a followed redirect.
    http_->script({{302, {{"Location", row.location}}, {}}, {200, {}, logResponse(0)}});
    upload(1002, kForced);
    ASSERT_EQ(http_->requests().size(), row.requests);
    EXPECT_EQ(eventFiles(), row.kept ? 1u : 0u);
    if (row.requests == 2) {
      const QNDHTTPRequest first = http_->requests()[0];
      const QNDHTTPRequest second = http_->requests()[1];
      EXPECT_NE(second.url, first.url);
      // The followed request repeats the body exactly.
      EXPECT_EQ(second.body, first.body);
      EXPECT_EQ(second.headers, first.headers);  // the key and agent of target 1002, not 1000
    }
  }
}

TEST_F(UploaderTest, ATargetWithoutStorageIsNotUploaded) {
  testing::ConsoleCapture capture;
  // Target 1234 has no storage, so the uploader only logs this message and sends nothing.
  uploader_->uploadTarget(1234, kForced);
  EXPECT_TRUE(capture.contains("Failed to upload target: 1234 - could not find corresponding storage instance."));
  // Target 1000 is expected to yield no API key, while 1001 gets the configured key.
  EXPECT_FALSE(uploader_->APIKeyForTarget(1000));
  EXPECT_EQ(uploader_->APIKeyForTarget(1001), "test-key");
}

TEST(VDTLBTCompressionHelper, EmptyInputYieldsNothingAndGzipIsRecognised) {
  // Empty input yields nullopt instead of a gzip stream of nothing.
  EXPECT_FALSE(VDTLBTCompressionHelper::gzippedData({}));
  std::optional<Bytes> gz = VDTLBTCompressionHelper::gzippedData(bytesOf("hello hello hello"));
  ASSERT_TRUE(gz);
  EXPECT_TRUE(VDTLBTCompressionHelper::isGzipped(*gz));
  // A single byte is too short for the two-byte gzip magic 0x1f 0x8b.
  EXPECT_FALSE(VDTLBTCompressionHelper::isGzipped(Bytes{0x1F}));
  EXPECT_FALSE(VDTLBTCompressionHelper::isGzipped(bytesOf("hello")));
}

TEST_F(UploaderTest, ReportsOfAnySizeGoOutWholeAndHoldNothingBack) {
  // A crash during a live session makes about 74 KB, an uncaught exception about 87 KB: beyond a
  // 16-bit length. Each size goes out whole, and the small report stored beside a large one too.
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{90000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    Bytes large(size);
    // Bytes vary along the buffer, so the payload is not a single repeated value, and the same
    // size always gives the same content.
    for (std::size_t i = 0; i < size; ++i) large[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    const VDTCOREvent big = store(4, "1206", 1002, large);
    const VDTCOREvent small = store(4, "1206", 1002, Bytes(300, 's'));
    // Requests accumulate across iterations, so the check is for exactly one more than before.
    const std::size_t before = http_->requests().size();
    http_->script({{200, {}, logResponse(0)}});
    upload(1002, kForced);
    ASSERT_EQ(http_->requests().size(), before + 1);
    const std::vector<std::vector<Bytes>> payloads = payloadsOf(http_->requests().back());
    std::multiset<Bytes> sent;
    // Gathers payloads from every LogRequest, so each report must be sent exactly once whichever
    // request holds it.
    for (const auto& request : payloads) sent.insert(request.begin(), request.end());
    EXPECT_EQ(sent.count(large), 1u);
    EXPECT_EQ(sent.count(Bytes(300, 's')), 1u);
    // Each iteration uploads both events, so the next size starts from an empty store.
    EXPECT_EQ(eventFiles(), 0u);
    EXPECT_EQ(batchDirectories(), 0u);
  }
}

}  // namespace
}  // namespace kv::quenda
