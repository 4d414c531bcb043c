/*
 * Runs one upload attempt for one target as a cancellable operation. start chains promises on the
 * context's queue. The chain checks the conditions and the back end's wait, clears the target's
 * earlier batches, draws a batch and adds a metrics event. It then encodes and POSTs the batch,
 * following redirects only within one HTTPS origin. The answer decides whether the batch is
 * deleted or handed back for a later attempt, and it sets the next allowed upload time with the
 * metadata provider. mutex_ guards the state flags and currentMetrics_, which are read outside the
 * queue.
 */
#include "quenda/VelloranDataTransport/vdtlbt_upload_operation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_endpoints.h"
#include "quenda/VelloranDataTransport/vdtcor_event_drop_reason.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_conditions.h"
#include "quenda/VelloranDataTransport/vdtlbt_compression_helper.h"

namespace kv::quenda {
namespace {

constexpr const char* kUploaderErrorDomain = "VDTLBTUploader";

// Returns the first header whose name matches ignoring ASCII case, or null when none does.
const std::string* headerOf(const QNDHTTPResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return &value;
    }
  }
  return nullptr;
}

// Milliseconds from a "Retry-After" header holding a decimal number of seconds.
std::optional<std::uint64_t> retryAfterMillis(const std::string& text) {
  // Whitespace is trimmed at both ends, and the rest must be one finite number: " 2.5 " gives
  // 2500, "-3" gives 0, "abc" or a date gives nothing, and "1e20" saturates at the largest int64.
  std::string trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  std::size_t start = 0;
  while (start < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[start]))) ++start;
  trimmed = trimmed.substr(start);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(seconds)) return std::nullopt;
  if (seconds <= 0) return 0;
  const double millis = seconds * 1000;
  // 9.2e18 lies just below the int64 maximum, so the conversion below cannot overflow.
  if (millis >= 9.2e18) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::uint64_t>(millis);
}

// Only these statuses are treated as redirects. Any other 3xx reaches processResponse as a failure
// that deletes the batch.
bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Answers after which the batch is kept for a later attempt.
bool keepsBatchForRetry(long status) {
  // 404, 408, 429 and every 5xx are retried. All other failures delete the batch.
  return status == 404 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string batchText(const VDTCORUploadBatch& batch) { return std::to_string(batch.batchID); }

}  // namespace

VDTLBTUploadOperation::VDTLBTUploadOperation(Context context) : context_(std::move(context)) {
  // Sets default clocks when the context supplies none, so later calls to clock() and now() need
  // no checks.
  if (!context_.clock) context_.clock = [] { return VDTCORClock::snapshot(); };
  if (!context_.now) context_.now = VDTCORNow;
}

// Each getter reads under mutex_, because cancel and the queue's steps change these flags.
bool VDTLBTUploadOperation::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}
bool VDTLBTUploadOperation::isExecuting() const {
  std::lock_guard lock(mutex_);
  return executing_;
}
bool VDTLBTUploadOperation::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}
bool VDTLBTUploadOperation::uploadAttempted() const {
  std::lock_guard lock(mutex_);
  return upload_attempted_;
}

void VDTLBTUploadOperation::cancel() {
  std::function<void()> on_finished;
  {
    std::lock_guard lock(mutex_);
    // Before start, this marks the operation finished. While it runs, cancel only raises the flag,
    // which the chain checks before clearing batches and again after drawing one. on_finished_ is
    // set only by start, so nothing is called here before start; start then calls its own
    // callback.
    cancelled_ = true;
    if (executing_ || finished_) return;
    finished_ = true;
    on_finished = std::move(on_finished_);
  }
  // The callback runs after the lock is released, so it can query the operation without blocking
  // on mutex_.
  if (on_finished) on_finished();
}

void VDTLBTUploadOperation::finish() {
  std::function<void()> on_finished;
  {
    std::lock_guard lock(mutex_);
    // Runs at most once: a second call finds finished_ and returns.
    if (finished_) return;
    executing_ = false;
    finished_ = true;
    on_finished = std::move(on_finished_);
  }
  if (on_finished) on_finished();
}

void VDTLBTUploadOperation::start(std::function<void()> on_finished) {
  bool run = false;
  {
    std::lock_guard lock(mutex_);
    // A cancel or finish before start means no work is done, but the given callback still runs.
    run = !cancelled_ && !finished_;
    if (run) {
      on_finished_ = std::move(on_finished);
      executing_ = true;
    } else {
      finished_ = true;
    }
  }
  if (!run) {
    // Cancelled before it started: finished without running.
    if (on_finished) on_finished();
    return;
  }
  VDTCORLogDebug("Upload operation started: {}", static_cast<const void*>(this));
  platform::Executor& queue = *context_.queue;
  // self keeps the operation alive through every callback of the chain.
  auto self = shared_from_this();
  VDTCORApplication& application = VDTCORApplication::sharedApplication();
  // When the background time runs out the operation is cancelled. A running chain notices at its
  // next isCancelled check.
  const VDTCORBackgroundIdentifier task = application.beginBackgroundTaskWithName("VDTLBTUploader-upload", [self] {
    self->cancel();
  });
  const long target = context_.target;
  const long conditions = context_.conditions;

  // Each rejection below (-1 not ready, -2 cancelled, -3 no events) skips the remaining steps and
  // goes straight to always.
  Promise<Empty>::doWork(queue,
                         [self, target, conditions]() -> Result<Empty> {
                           if (!self->readyToUploadTarget(target, conditions)) {
                             return QNDError::withFailureReason(
                                 kUploaderErrorDomain, -1,
                                 fmt::format("Target {} is not ready to upload with condition: {}", target, conditions));
                           }
                           return Empty{};
                         })
      .then(queue,
            [self, target](const Empty&) -> Promise<Empty> {
              if (self->isCancelled()) {
                return Promise<Empty>::rejected(QNDError(kUploaderErrorDomain, -2));
              }
              // Earlier batches of the target are cleared with false, the flag returnBatch uses,
              // before a new batch is drawn.
              return self->context_.storage->removeAllBatchesForTarget(target, false);
            })
      .then(queue, [self, target](const Empty&) { return self->context_.storage->hasEventsForTarget(target); })
      .then(queue,
            [self, target, conditions](const bool& has_events) -> Promise<VDTCORUploadBatch> {
              if (!has_events) return Promise<VDTCORUploadBatch>::rejected(QNDError(kUploaderErrorDomain, -3));
              // The batch expires kBatchLifetimeSeconds after now().
              return self->context_.storage->batchWithEventSelector(
                  eventSelectorTarget(target, conditions), self->context_.now().adding(kBatchLifetimeSeconds));
            })
      .then(queue,
            [self](const VDTCORUploadBatch& batch) -> Promise<VDTCORUploadBatch> {
              if (!self->context_.metricsController) return Promise<VDTCORUploadBatch>::resolved(batch);
              return self->batchByAddingMetricsEventToBatch(batch);
            })
      .then(queue,
            [self](const VDTCORUploadBatch& batch) -> Promise<Empty> {
              if (self->isCancelled()) {
                // The batch goes back at once rather than waiting for the next attempt.
                return self->returnBatch(batch);
              }
              {
                std::lock_guard lock(self->mutex_);
                // Set before sending, so uploadAttempted is true even when the request then fails.
                self->upload_attempted_ = true;
              }
              return self->uploadBatch(batch);
            })
      .always(queue, [self, task, &application] {
        // Runs whatever the outcome: it marks the operation finished and ends the background task
        // begun above.
        self->finish();
        application.endBackgroundTask(task);
      });
}

bool VDTLBTUploadOperation::readyToUploadTarget(long target, long conditions) {
  // Order matters: no network refuses even a high-priority upload, and high priority then
  // overrides any wait the back end asked for.
  if (conditions & VDTCORUploadConditionNoNetwork) {
    VDTCORLogDebug("LBT: Not ready to upload without a network connection.");
    return false;
  }
  if (conditions & VDTCORUploadConditionHighPriority) {
    VDTCORLogDebug("LBT: a high priority event is allowing an upload");
    return true;
  }
  auto provider = context_.metadataProvider.lock();
  std::optional<VDTCORClock> next = provider ? provider->nextUploadTimeForTarget(target) : std::nullopt;
  // Without a provider or a stored time there is no wait.
  if (!next) return true;
  if (context_.clock().isAfter(*next)) {
    VDTCORLogDebug("LBT: can upload to target {} because the request wait time has transpired", target);
    return true;
  }
  VDTCORLogDebug("LBT: can't upload to target {} because the backend asked to wait", target);
  return false;
}

VDTCORStorageEventSelector VDTLBTUploadOperation::eventSelectorTarget(long target, long conditions) {
  // High priority selects the target's events without narrowing their tiers.
  if (conditions & VDTCORUploadConditionHighPriority) return VDTCORStorageEventSelector::eventSelectorForTarget(target);
  std::set<long> tiers;
  // Wi-Fi and mobile conditions add to one set, so both together give the union of their tiers.
  // With neither, the tier set stays empty.
  if (conditions & VDTCORUploadConditionWifiData) {
    tiers.insert({VDTCOREventQoSFast, VDTCOREventQoSTier5, VDTCOREventQoSDefault, VDTCOREventQoSTelemetry,
                  VDTCOREventQoSTier0});
  }
  if (conditions & VDTCORUploadConditionMobileData) tiers.insert({VDTCOREventQoSFast, VDTCOREventQoSDefault});
  VDTCORStorageEventSelector selector = VDTCORStorageEventSelector::eventSelectorForTarget(target);
  selector.selectedQosTiers = tiers;
  return selector;
}

Promise<VDTCORUploadBatch> VDTLBTUploadOperation::batchByAddingMetricsEventToBatch(const VDTCORUploadBatch& batch) {
  platform::Executor& queue = *context_.queue;
  auto self = shared_from_this();
  const long target = context_.target;
  // getAndResetMetrics hands over the counters and clears them. They are kept in currentMetrics_
  // so they can be offered back if this batch is not delivered.
  return context_.metricsController->getAndResetMetrics()
      .then(queue,
            [self, batch, target](const VDTCORMetrics& metrics) {
              {
                std::lock_guard lock(self->mutex_);
                self->currentMetrics_ = metrics;
              }
              VDTCORUploadBatch with_metrics = batch;
              if (std::optional<VDTCOREvent> event = VDTCOREventWithMetrics(metrics, target)) {
                VDTCORInsertEvent(with_metrics.events, std::move(*event));
              }
              return with_metrics;
            })
      .recover(queue, [batch](const QNDError&) { return batch; });
}

std::optional<Bytes> VDTLBTUploadOperation::constructRequestBody(const VDTCORUploadBatch& batch) {
  std::map<std::string, VDTCOREventSet> by_mapping;
  // Produces one LogRequest per mapping ID, which std::map orders by that ID.
  for (const VDTCOREvent& event : batch.events) by_mapping[event.mappingID()].push_back(event);
  std::optional<Bytes> encoded = VDTLBTEncodeBatchedLogRequest(by_mapping, context_.clock(), context_.client);
  if (!encoded) return std::nullopt;
  std::optional<Bytes> gzipped = VDTLBTCompressionHelper::gzippedData(*encoded);
  // gzip is used only when it is smaller: 100 encoded bytes that gzip to 120 go uncompressed.
  if (gzipped && gzipped->size() < encoded->size()) return gzipped;
  return encoded;
}

std::optional<QNDHTTPRequest> VDTLBTUploadOperation::constructRequestWithURL(const std::string& url, long target,
                                                                             const Bytes& data) {
  // An empty body gives no request, which uploadBatch handles by returning the batch.
  if (data.empty()) {
    VDTCORLogDebug("There was no data to construct a request for target {}.", target);
    return std::nullopt;
  }
  QNDHTTPRequest request;
  request.url = url;
  request.method = "POST";
  request.body = data;
  auto provider = context_.metadataProvider.lock();
  // The API key header is added only when the provider exists and knows a key for the target.
  if (std::optional<std::string> key = provider ? provider->APIKeyForTarget(target) : std::nullopt) {
    request.setHeader("X-Vell-Api-Key", *key);
  }
  // Content-Encoding is decided from the body's own bytes, so it matches whichever form
  // constructRequestBody chose.
  if (VDTLBTCompressionHelper::isGzipped(data)) request.setHeader("Content-Encoding", "gzip");
  request.setHeader("Content-Type", "application/x-protobuf");
  request.setHeader("Accept-Encoding", "gzip");
  request.setHeader("User-Agent", fmt::format("datatransport/{} {}support/{} apple/", VDTCOREndpoints::kLibraryVersion,
                                              VDTCOREndpoints::targetName(target), VDTCOREndpoints::kLibraryVersion));
  return request;
}

void VDTLBTUploadOperation::updateNextUploadTimeWithResponse(const QNDHTTPResponse& response, long target) {
  // The wait comes first from the decoded body, then from a numeric Retry-After header, and
  // otherwise from kDefaultWaitMillis. It is stored after every answer, success included.
  std::optional<std::uint64_t> wait_millis;
  if (!response.body.empty()) {
    QNDError error;
    if (std::optional<VDTLBTLogResponse> decoded = VDTLBTDecodeLogResponse(response.body, &error)) {
      if (decoded->nextRequestWaitMillis) {
        VDTCORLogDebug("LBT: The backend responded asking to not upload for {} millis from now.",
                       *decoded->nextRequestWaitMillis);
        // A negative wait means no wait (it must not turn into an enormous unsigned one).
        wait_millis = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *decoded->nextRequestWaitMillis));
      }
    } else {
      VDTCORLogDebug("There was a response decoding error: {}", error.user_info.dump());
    }
  }
  if (!wait_millis) {
    if (const std::string* retry_after = headerOf(response, "Retry-After")) wait_millis = retryAfterMillis(*retry_after);
  }
  if (!wait_millis) {
    VDTCORLogDebug(
        "LBT: The backend response failed to parse, so the next request won't occur until 15 minutes from now");
    wait_millis = kDefaultWaitMillis;
  }
  VDTCORClock next = context_.clock();
  // The wait is clamped to the int64 range and then added with an overflow check, so a huge wait
  // saturates at the latest time instead of wrapping into the past.
  const std::int64_t ahead = *wait_millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(*wait_millis);
  if (__builtin_add_overflow(next.timeMillis, ahead, &next.timeMillis)) {
    next.timeMillis = std::numeric_limits<std::int64_t>::max();
  }
  if (auto provider = context_.metadataProvider.lock()) provider->setNextUploadTime(next, target);
}

void VDTLBTUploadOperation::sendRequest(QNDHTTPRequest request, const Bytes& body, int redirects_left,
                                        std::function<void(Result<QNDHTTPResponse>, bool)> done) {
  auto self = shared_from_this();
  // The sent URL is kept to resolve a relative Location and to compare origins.
  const std::string sent_url = request.url;
  context_.http->send(std::move(request), [self, sent_url, body, redirects_left,
                                           done = std::move(done)](Result<QNDHTTPResponse> outcome) mutable {
    // The client's completion may run on any thread, so the response is handled on the operation's
    // queue.
    self->context_.queue->post([self, sent_url, body, redirects_left, done = std::move(done),
                                outcome = std::move(outcome)]() mutable {
      // Transport failures and non-redirect answers go to done with redirect_refused false.
      if (!outcome.ok() || !isRedirect(outcome.value().status_code)) {
        done(std::move(outcome), false);
        return;
      }
      const QNDHTTPResponse& response = outcome.value();
      const std::string* location = headerOf(response, "Location");
      std::optional<std::string> next = location ? VDTLBTResolveURL(sent_url, *location) : std::nullopt;
      // Followed only within the same HTTPS origin, and always for this operation's own target:
      // the body, the key and the user agent belong to it.
      if (!next || redirects_left <= 0 || !VDTLBTIsSameHTTPSOrigin(sent_url, *next)) {
        VDTCORLogDebug("LBT: not following a redirect from {} to {}", sent_url, next.value_or("(none)"));
        // A refused redirect is reported with true, which processResponse treats as a failure that
        // keeps the batch.
        done(std::move(outcome), true);
        return;
      }
      // The redirected request is rebuilt from the same body, so it carries the same headers and
      // API key.
      std::optional<QNDHTTPRequest> redirected =
          self->constructRequestWithURL(*next, self->context_.target, body);
      if (!redirected) {
        done(std::move(outcome), true);
        return;
      }
      // Each hop lowers the budget, so the first redirect beyond kMaxRedirects is refused.
      self->sendRequest(std::move(*redirected), body, redirects_left - 1, std::move(done));
    });
  });
}

std::optional<Bytes> VDTLBTUploadOperation::constructRequestBodyDroppingUnencodable(const VDTCORUploadBatch& batch,
                                                                                  bool& everyEventDropped) {
  everyEventDropped = false;
  if (std::optional<Bytes> body = constructRequestBody(batch)) return body;
  // One event the encoder refuses must not hold back the others (nor itself come back at every
  // attempt): each is tried alone, and those that fail go with the batch once it is settled.
  VDTCORUploadBatch encodable{batch.batchID, {}};
  // Example: in a batch of three events that fails to encode, if only the second fails alone, the
  // body holds the first and third and the second is logged. If all three fail, everyEventDropped
  // is set and nothing is returned.
  for (const VDTCOREvent& event : batch.events) {
    if (constructRequestBody(VDTCORUploadBatch{batch.batchID, {event}})) {
      encodable.events.push_back(event);
    } else {
      VDTCORLogError(kVDTCORMCEGeneralError, "Event {} of target {} ({} bytes) cannot be encoded and is dropped",
                     event.eventID(), context_.target,
                     event.serializedDataObjectBytes() ? event.serializedDataObjectBytes()->size() : 0);
    }
  }
  if (encodable.events.empty()) {
    // Set only when there were events and each one failed, so an empty batch is never reported as
    // dropped.
    everyEventDropped = !batch.events.empty();
    return std::nullopt;
  }
  return constructRequestBody(encodable);
}

Promise<Empty> VDTLBTUploadOperation::uploadBatch(const VDTCORUploadBatch& batch) {
  platform::Executor& queue = *context_.queue;
  bool every_event_dropped = false;
  std::optional<Bytes> body = constructRequestBodyDroppingUnencodable(batch, every_event_dropped);
  // Every event was unencodable, so the metrics are offered back and then the batch is deleted
  // rather than returned.
  if (every_event_dropped) {
    return offerMetricsBack().then(queue, [self = shared_from_this(), batch](const Empty&) {
      return self->context_.storage->removeBatchWithID(batch.batchID, self->context_.target, true);
    });
  }
  std::optional<QNDHTTPRequest> request =
      body ? constructRequestWithURL(context_.uploadURL, context_.target, *body) : std::nullopt;
  if (!request) {
    // Nothing could be sent: the events wait for the next attempt.
    return offerMetricsBack().then(queue, [self = shared_from_this(), batch](const Empty&) {
      return self->returnBatch(batch);
    });
  }
  VDTCORLogDebug("CTT: request containing {} events for batch: {} for target: {} created: {}", batch.events.size(),
                 batchText(batch), context_.target, request->url);
  // result is fulfilled on every path of the completion below, so the chain in start always
  // reaches its always step.
  auto result = Promise<Empty>::pendingOn(queue);
  auto self = shared_from_this();
  sendRequest(std::move(*request), *body, kMaxRedirects,
              [self, batch, result](Result<QNDHTTPResponse> outcome, bool redirect_refused) {
                platform::Executor& q = *self->context_.queue;
                if (!outcome.ok()) {
                  // No answer at all: nothing is known about the batch, so it waits for later.
                  self->offerMetricsBack()
                      .then(q, [self, batch](const Empty&) { return self->returnBatch(batch); })
                      .always(q, [result] { result.fulfill(Empty{}); });
                  return;
                }
                // The next upload time is updated before the batch is settled, whatever the
                // status.
                self->updateNextUploadTimeWithResponse(outcome.value(), self->context_.target);
                self->processResponse(outcome.value(), redirect_refused, batch).always(q, [result] {
                  result.fulfill(Empty{});
                });
              });
  return result;
}

Promise<Empty> VDTLBTUploadOperation::returnBatch(const VDTCORUploadBatch& batch) {
  // false keeps the batch's events in storage for a later attempt. The true passed elsewhere
  // deletes them.
  return context_.storage->removeBatchWithID(batch.batchID, context_.target, false);
}

Promise<Empty> VDTLBTUploadOperation::offerMetricsBack() {
  // Without a metrics controller there is nothing to give back.
  if (!context_.metricsController) return Promise<Empty>::resolved(Empty{});
  std::optional<VDTCORMetrics> metrics;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock. It is empty when no metrics were taken for this batch.
    metrics = currentMetrics_;
  }
  return context_.metricsController->offerMetrics(metrics);
}

Promise<Empty> VDTLBTUploadOperation::processResponse(const QNDHTTPResponse& response, bool redirect_refused,
                                                      const VDTCORUploadBatch& batch) {
  platform::Executor& queue = *context_.queue;
  auto self = shared_from_this();
  const long status = response.status_code;
  // Success needs a 2xx on the final request. Metrics are not offered back here, because they went
  // out with the batch.
  if (!redirect_refused && status >= 200 && status <= 299) {
    VDTCORLogDebug("LBT: batch {} uploaded. Batch will be deleted.", batchText(batch));
    return context_.storage->removeBatchWithID(batch.batchID, context_.target, true);
  }
  if (redirect_refused || keepsBatchForRetry(status)) {
    VDTCORLogDebug("LBT: batch {} upload failed. Batch will attempt to be uploaded later.", batchText(batch));
    return offerMetricsBack().then(queue, [self, batch](const Empty&) { return self->returnBatch(batch); });
  }
  VDTCORLogDebug("LBT: batch {} upload failed. Batch will be deleted.", batchText(batch));
  Promise<Empty> offered = offerMetricsBack();
  // Only a 400 records the events as rejected by the server, and only when a metrics controller
  // exists.
  if (status == 400 && context_.metricsController) {
    auto controller = context_.metricsController;
    offered = offered.then(queue, [controller, batch](const Empty&) {
      return controller->logEventsDroppedForReason(VDTCOREventDropReasonRejectedByServer, batch.events);
    });
  }
  return offered.then(queue, [self, batch](const Empty&) {
    return self->context_.storage->removeBatchWithID(batch.batchID, self->context_.target, true);
  });
}

}  // namespace kv::quenda
