#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_clock.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_controller_protocol.h"
#include "quenda/VelloranDataTransport/vdtcor_storage_protocol.h"
#include "quenda/VelloranDataTransport/vdtlbt_http_client.h"
#include "quenda/VelloranDataTransport/vdtlbt_log_request.h"
#include "quenda/VelloranDataTransport/vdtlbt_upload_metadata_provider.h"
#include "platform/executor.h"
#include "quenda/core/url_session.h"

namespace kv::quenda {

// One upload attempt of one target: returns stale batches to the store, batches the target's
// events for the conditions, adds the client-metrics event where the target counts drops,
// posts the encoded (and, when that is shorter, gzipped) request and deletes or returns the
// batch by the answer. Its steps run on the uploader's queue.
class VDTLBTUploadOperation : public std::enable_shared_from_this<VDTLBTUploadOperation> {
 public:
  static constexpr double kBatchLifetimeSeconds = 600;
  static constexpr std::int64_t kDefaultWaitMillis = 900000;  // 15 minutes
  static constexpr int kMaxRedirects = 5;

  struct Context {
    long target = 0;
    long conditions = 0;
    std::string uploadURL;
    platform::Executor* queue = nullptr;  // the uploader's serial queue
    std::shared_ptr<VDTCORStoragePromiseProtocol> storage;
    std::weak_ptr<VDTLBTUploadMetadataProvider> metadataProvider;
    std::shared_ptr<VDTCORMetricsControllerProtocol> metricsController;
    std::shared_ptr<VDTLBTHTTPClient> http;
    VDTCORClockSource clock;
    std::function<Date()> now;
    VDTLBTMacClientInfo client;
  };

  explicit VDTLBTUploadOperation(Context context);

  // Runs the attempt; `on_finished` is called once, when the operation is finished. A cancelled
  // operation finishes at once.
  void start(std::function<void()> on_finished);
  void cancel();

  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  // Whether a request was (about to be) sent.
  bool uploadAttempted() const;
  long target() const { return context_.target; }
  long conditions() const { return context_.conditions; }

  // --- Steps, public for their tests ---------------------------------------------------
  bool readyToUploadTarget(long target, long conditions);
  static VDTCORStorageEventSelector eventSelectorTarget(long target, long conditions);
  // Nothing for empty data. Headers in order: "X-Vell-Api-Key" (when the target has a key),
  // "Content-Encoding: gzip" (gzip bodies only), "Content-Type", "Accept-Encoding", "User-Agent".
  std::optional<QNDHTTPRequest> constructRequestWithURL(const std::string& url, long target, const Bytes& data);
  // Every answer sets the next upload time: the body's wait, else "Retry-After", else 15 minutes.
  void updateNextUploadTimeWithResponse(const QNDHTTPResponse& response, long target);
  // The encoded batch, gzipped when that is shorter.
  std::optional<Bytes> constructRequestBody(const VDTCORUploadBatch& batch);
  // The body of the batch's events that can be encoded, each one that cannot logged as dropped;
  // `everyEventDropped` says that none could (the batch is then deleted rather than returned).
  std::optional<Bytes> constructRequestBodyDroppingUnencodable(const VDTCORUploadBatch& batch, bool& everyEventDropped);

 private:
  void finish();
  Promise<VDTCORUploadBatch> batchByAddingMetricsEventToBatch(const VDTCORUploadBatch& batch);
  Promise<Empty> uploadBatch(const VDTCORUploadBatch& batch);
  void sendRequest(QNDHTTPRequest request, const Bytes& body, int redirects_left,
                   std::function<void(Result<QNDHTTPResponse>, bool redirect_refused)> done);
  Promise<Empty> processResponse(const QNDHTTPResponse& response, bool redirect_refused,
                                 const VDTCORUploadBatch& batch);
  Promise<Empty> returnBatch(const VDTCORUploadBatch& batch);
  Promise<Empty> offerMetricsBack();

  Context context_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  bool executing_ = false;
  bool finished_ = false;
  bool upload_attempted_ = false;
  std::optional<VDTCORMetrics> currentMetrics_;
  std::function<void()> on_finished_;
};

}  // namespace kv::quenda
