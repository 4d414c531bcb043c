// End to end on loopback: events sent through a transport reach the stand-in's log-upload back
// end, and its answers steer the store.

#include <pb_decode.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "quenda/VelloranDataTransport/tests/vdt_test_support.h"
#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_endpoints.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_controller.h"
#include "quenda/VelloranDataTransport/vdtcor_platform.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_transport.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_conditions.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_coordinator.h"
#include "quenda/VelloranDataTransport/vdtlbt_uploader.h"
#include "quenda/core/promise.h"
#include "quenda/core/tests/quenda_test_support.h"
#include "vdt_log_request.pb.h"

namespace kv::quenda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogStandIn;
using testing::TempDir;
using testing::Waiter;
using testing::waitUntil;

class Payload : public VDTCOREventDataObject {
 public:
  explicit Payload(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes transportBytes() const override { return bytes_; }

 private:
  Bytes bytes_;
};

class TransportAgainstStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // KV_VDT_DEBUG=1 shows the transport's debug lines when a case needs looking into.
    if (std::getenv("KV_VDT_DEBUG")) VDTCORSetMinimumLoggingLevel(kVDTCORLoggingLevelDebug);
    // Every stored file lives under this folder of the temporary directory; eventFiles reads
    // target 1002's event directory beneath it.
    root_ = dir_.path() / "velloran-sdks-events";
    // The coordinator's reachability callback reports reachable on each call.
    coordinator_ = std::make_shared<VDTCORUploadCoordinator>(
        registrar_, coordination_queue_, VDTCORApplication::sharedApplication(),
        [] { return kVDTCORReachabilityFlagsReachable; });
    // Storage is built with the coordinator; the tier-4 tests below rely on storing alone to lead
    // to an upload, with no uploadNow call.
    storage_ = std::make_shared<VDTCORFlatFileStorage>(root_, coordinator_);
    metrics_ = std::make_shared<VDTCORMetricsController>(storage_);
    VDTLBTUploader::Configuration configuration;
    configuration.registrar = &registrar_;
    configuration.uploadURLs = VDTCOREndpoints::uploadURLsWithBase(standin_.baseURL());
    configuration.apiKey = "standin-key";
    QNDURLSessionConfiguration session;
    session.ca_file = standin_.caFile();
    session.timeout_seconds = 30;
    configuration.http = std::make_shared<VDTLBTURLSessionHTTPClient>(session);
    configuration.client.osMajorVersion = "12.8";
    configuration.client.osFullVersion = "12.8.0";
    uploader_ = std::make_shared<VDTLBTUploader>(configuration);
    // The observer runs as each upload operation ends, possibly off the test thread, so the
    // counter is changed under mutex_.
    uploader_->setOperationFinishedObserver([this](const VDTLBTUploadOperation&) {
      std::lock_guard lock(mutex_);
      ++finished_;
    });
    // Storage is registered for 999 as well, but the uploader only for 1000 to 1003 and the
    // metrics controller for 1002 and 1001.
    for (long target : {999L, 1000L, 1001L, 1002L, 1003L}) registrar_.registerStorage(storage_, target);
    for (long target : {1000L, 1001L, 1002L, 1003L}) registrar_.registerUploader(uploader_, target);
    registrar_.registerMetricsController(metrics_, 1002);
    registrar_.registerMetricsController(metrics_, 1001);
  }
  // Pending promises must settle before members are destroyed, so no callback outlives the
  // fixture.
  void TearDown() override { EXPECT_TRUE(waitForPromises(30)); }

  // Sends one event of `tier` and waits until the stand-in has `uploads` requests (or, for
  // tiers that do not force an upload, until it is stored).
  void send(long tier, Bytes payload) {
    // The transport shares registrar_ through transformer_; its event for mapping "1206" and the
    // CSH target is stored under target 1002, the directory eventFiles counts.
    VDTCORTransport transport = *VDTCORTransport::make("1206", {}, kVDTCORTargetCSH, transformer_);
    std::shared_ptr<VDTCOREvent> event = transport.eventForTransport();
    event->setDataObject(std::make_shared<Payload>(std::move(payload)));
    event->setQosTier(tier);
    Waiter<bool> stored;
    // The callback writes into the local Waiter; the wait on the next line keeps this frame alive
    // until it does.
    transport.sendDataEvent(event, [&stored](bool written, std::optional<QNDError>) { stored.set(written); });
    // A false result means the event was not written, and the test stops here.
    ASSERT_TRUE(*stored.wait());
  }

  void waitForOperations(int count) {
    // Compares with >= so operations that finished before the call also count toward the total.
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex_);
      return finished_ >= count;
    }));
    // After an operation ends, the promises that delete or return its batch must settle before the
    // store is read.
    ASSERT_TRUE(waitForPromises(30));
  }

  void uploadNow(long conditions) {
    // The count is read before the call, so the wait is for one operation beyond those already
    // finished.
    int before = 0;
    {
      std::lock_guard lock(mutex_);
      before = finished_;
    }
    // Calls the uploader for target 1002 directly, without going through the coordinator.
    uploader_->uploadTarget(1002, conditions);
    waitForOperations(before + 1);
  }

  std::size_t eventFiles() {
    std::size_t count = 0;
    std::error_code ec;
    // With an error code a missing directory counts as zero instead of throwing; only entries
    // directly in the directory are counted.
    for (const auto& entry : fs::directory_iterator(root_ / "VDTCORFlatFileStorage/vdt_event_data/1002", ec)) {
      (void)entry;
      ++count;
    }
    return count;
  }

  LogStandIn standin_;
  TempDir dir_;
  fs::path root_;
  VDTCORRegistrar registrar_;
  VDTCORTransformer transformer_{registrar_};
  platform::SerialQueue coordination_queue_{"test.coordination"};
  std::shared_ptr<VDTCORUploadCoordinator> coordinator_;
  std::shared_ptr<VDTCORFlatFileStorage> storage_;
  std::shared_ptr<VDTCORMetricsController> metrics_;
  std::shared_ptr<VDTLBTUploader> uploader_;
  // Guards finished_, which the finished-operation observer increments.
  std::mutex mutex_;
  int finished_ = 0;
};

std::string run(const std::string& command) {
  std::string output;
  // popen runs the command through the shell; if it cannot start, the output stays empty.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return output;
}

TEST_F(TransportAgainstStandIn, ATier4CrashEventArrivesAsOneGzippedPostWithTheExactHeaders) {
  // A tier-4 event of 400 bytes; waiting for one operation without uploadNow shows that storing it
  // leads to an upload on its own.
  send(4, Bytes(400, 'c'));
  waitForOperations(1);
  const std::vector<json> uploads = standin_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const json& upload = uploads[0];
  EXPECT_EQ(upload.at("target"), "csh");
  EXPECT_EQ(upload.at("method"), "POST");
  const json& headers = upload.at("headers");
  EXPECT_EQ(headers.at("X-Vell-Api-Key"), "standin-key");
  EXPECT_EQ(headers.at("Content-Encoding"), "gzip");
  EXPECT_EQ(headers.at("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(headers.at("Accept-Encoding"), "gzip");
  // The User-Agent must match this exact string.
  EXPECT_EQ(headers.at("User-Agent"), "datatransport/0.0.1 cshsupport/0.0.1 apple/");
  EXPECT_TRUE(upload.at("gzip").get<bool>());
  ASSERT_FALSE(upload.contains("error")) << upload.at("error");

  // The stand-in's reading of the tags.
  const json& request = upload.at("batch").at("1").at(0);
  // Client info is tag 1 with client type 15 at its tag 1; tag 13 within it holds the OS major
  // version "12.8".
  EXPECT_EQ(request.at("1").at(0).at("1").at(0), 15);
  EXPECT_EQ(request.at("1").at(0).at("13").at(0).at("1").at(0), "12.8");
  EXPECT_EQ(request.at("2").at(0), 1206);
  // Tags 4 and 8 must be present; their values are not checked.
  EXPECT_TRUE(request.contains("4"));
  EXPECT_TRUE(request.contains("8"));
  ASSERT_EQ(request.at("3").size(), 1u);
  const json& event = request.at("3").at(0);
  for (const char* tag : {"1", "6", "15", "17"}) EXPECT_TRUE(event.contains(tag)) << tag;
  EXPECT_EQ(platform::base64Decode(event.at("6").at(0).get<std::string>()), Bytes(400, 'c'));

  // The body went out gzipped: fewer bytes on the wire than the protocol buffer it carries.
  std::optional<Bytes> raw = platform::base64Decode(upload.at("request_base64").get<std::string>());
  ASSERT_TRUE(raw);
  // 400 repeated bytes compress well, so the wire length is smaller than the raw body.
  EXPECT_LT(std::stoul(headers.at("Content-Length").get<std::string>()), raw->size());

  // The generated decoder reads the same request.
  velloran_lbt_BatchedLogRequest decoded = velloran_lbt_BatchedLogRequest_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(raw->data(), raw->size());
  ASSERT_TRUE(pb_decode(&stream, velloran_lbt_BatchedLogRequest_fields, &decoded));
  ASSERT_EQ(decoded.log_request_count, 1);
  EXPECT_EQ(decoded.log_request[0].log_source, 1206);
  EXPECT_EQ(decoded.log_request[0].client_info.client_type, 15);
  ASSERT_EQ(decoded.log_request[0].log_event_count, 1);
  pb_release(velloran_lbt_BatchedLogRequest_fields, &decoded);
  // The support helper reads the same body as one LogRequest holding one payload.
  EXPECT_EQ(testing::eventPayloadsOf(*raw), (std::vector<std::vector<Bytes>>{{Bytes(400, 'c')}}));

  // And so does protoc, knowing nothing of the messages.
  const fs::path raw_file = dir_.path() / "request.bin";
  std::ofstream(raw_file, std::ios::binary).write(reinterpret_cast<const char*>(raw->data()),
                                                  static_cast<std::streamsize>(raw->size()));
  // KV_PROTOC is the path to protoc; --decode_raw prints fields by tag number without any schema.
  const std::string text = run(std::string(KV_PROTOC) + " --decode_raw < " + raw_file.string());
  // The expected text follows protoc's two-space indentation for each nested message.
  EXPECT_NE(text.find("1 {\n  1 {\n    1: 15\n    13 {\n      1: \"12.8\"\n      2: \"12.8.0\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("  2: 1206\n  3 {\n    1: "), std::string::npos) << text;

  // Delivered: the store is empty again.
  EXPECT_EQ(eventFiles(), 0u);
}

TEST_F(TransportAgainstStandIn, GzipIsLeftOutWhenItDoesNotShortenTheBody) {
  // A one-byte payload: gzip's header and trailer would make the body longer, so the body goes out
  // plain.
  send(4, Bytes{7});
  waitForOperations(1);
  const std::vector<json> uploads = standin_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].at("gzip").get<bool>());
  EXPECT_FALSE(uploads[0].at("headers").contains("Content-Encoding"));
  // The plain body still reads as a LogRequest for 1206.
  EXPECT_EQ(uploads[0].at("batch").at("1").at(0).at("2").at(0), 1206);
}

TEST_F(TransportAgainstStandIn, A503ReturnsTheBatchAndBlocksTheTargetForFifteenMinutes) {
  standin_.script({{"path", "upload"}, {"status", 503}});
  // Clock readings taken before and after bracket the next upload time: it must fall between
  // before + 900000 and after + 900000, that is 15 minutes after the answer.
  const std::int64_t before = VDTCORClock::snapshot().timeMillis;
  send(4, Bytes(300, 'a'));
  waitForOperations(1);
  const std::int64_t after = VDTCORClock::snapshot().timeMillis;
  EXPECT_EQ(standin_.uploads().size(), 1u);
  // A 503 returns the batch, so the event file is back in the store.
  EXPECT_EQ(eventFiles(), 1u);
  std::optional<VDTCORClock> next = uploader_->nextUploadTimeForTarget(1002);
  ASSERT_TRUE(next);
  EXPECT_GE(next->timeMillis, before + 900000);
  EXPECT_LE(next->timeMillis, after + 900000);
  uploadNow(VDTCORUploadConditionWifiData);
  EXPECT_EQ(standin_.uploads().size(), 1u);
}

TEST_F(TransportAgainstStandIn, A400DeletesTheBatchAndTheNextUploadReportsItAsRejected) {
  standin_.script({{"path", "upload"}, {"status", 400}});
  send(4, Bytes(300, 'a'));
  waitForOperations(1);
  // A 400 deletes the batch rather than returning it.
  EXPECT_EQ(eventFiles(), 0u);
  send(4, Bytes(300, 'b'));
  waitForOperations(2);
  const std::vector<json> uploads = standin_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  bool found = false;
  for (const json& request : uploads[1].at("batch").at("1")) {
    if (request.at("2").at(0) != 1710) continue;
    const json& metrics = request.at("3").at(0).at("payload");
    for (const json& source : metrics.at("2")) {
      if (source.at("1").at(0) != "1206") continue;
      for (const json& dropped : source.at("2")) {
        // The entry sought has tag 3 equal to 5 and tag 1 equal to 1 under source "1206".
        if (dropped.at("3").at(0) == 5 && dropped.at("1").at(0) == 1) found = true;
      }
    }
  }
  EXPECT_TRUE(found) << uploads[1].dump();
}

TEST_F(TransportAgainstStandIn, TheLogResponseWaitIsHonouredUnlessTheUploadIsForced) {
  standin_.settings({{"wait_ms", 60000}});
  send(4, Bytes(300, 'a'));
  waitForOperations(1);
  ASSERT_EQ(standin_.uploads().size(), 1u);
  // A tier-3 event does not lead to an upload by itself, so no operation is awaited here.
  send(3, Bytes(300, 'b'));
  uploadNow(VDTCORUploadConditionWifiData);
  // The Wi-Fi upload inside the 60000 ms wait sends nothing and the event stays stored.
  EXPECT_EQ(standin_.uploads().size(), 1u);
  EXPECT_EQ(eventFiles(), 1u);
  // Adding the high-priority condition forces the upload through the wait, and the event is
  // delivered.
  uploadNow(VDTCORUploadConditionWifiData | VDTCORUploadConditionHighPriority);
  EXPECT_EQ(standin_.uploads().size(), 2u);
  EXPECT_EQ(eventFiles(), 0u);
}

}  // namespace
}  // namespace kv::quenda
