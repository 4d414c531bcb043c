/*
 * Queues one upload operation per uploadTarget call and runs them one at a time.
 * startNextOperation moves the front of queued_ into running_ and posts its start to uploadQueue_.
 * The operation's finish callback leads to operationFinished, which clears running_, cancels
 * queued operations that lack the high-priority bit when the finished one attempted an upload,
 * tells the observer, and starts the next. operations_mutex_ guards the queue, the running slot
 * and the observer, while the per-target next-upload times have their own mutex.
 */
#include "quenda/VelloranDataTransport/vdtlbt_uploader.h"

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_endpoints.h"
#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_conditions.h"
#include "quenda/core/qnd_host_info.h"

namespace kv::quenda {

VDTLBTUploader::Configuration VDTLBTUploader::Configuration::standard() {
  Configuration configuration;
  configuration.registrar = &VDTCORRegistrar::sharedInstance();
  configuration.uploadURLs = VDTCOREndpoints::uploadURLs();
  configuration.apiKey = VDTCOREndpoints::FLLAndCSHAndINTAPIKey();
  QNDURLSessionConfiguration session;
  session.ca_file = QNDCurrentHostInfo()->endpoints.ca_file;
  configuration.http = std::make_shared<VDTLBTURLSessionHTTPClient>(session);
  configuration.client = VDTLBTMacClientInfo::current();
  return configuration;
}

std::shared_ptr<VDTLBTUploader> VDTLBTUploader::sharedInstance() {
  // The shared_ptr is heap-allocated and never deleted, so it is never destroyed at exit; the
  // function-local static is initialised once, even under concurrent first calls.
  static auto* uploader =
      new std::shared_ptr<VDTLBTUploader>(std::make_shared<VDTLBTUploader>(Configuration::standard()));
  return *uploader;
}

VDTLBTUploader::VDTLBTUploader(Configuration configuration) : configuration_(std::move(configuration)) {
  // Only empty members are filled, so a caller can supply its own registrar, clock or time source.
  if (!configuration_.registrar) configuration_.registrar = &VDTCORRegistrar::sharedInstance();
  if (!configuration_.clock) configuration_.clock = [] { return VDTCORClock::snapshot(); };
  if (!configuration_.now) configuration_.now = VDTCORNow;
}

std::optional<std::string> VDTLBTUploader::serverURLForTarget(long target) const {
  const auto found = configuration_.uploadURLs.find(target);
  // An unknown target gives nullopt, and uploadTarget then hands the operation an empty URL.
  if (found == configuration_.uploadURLs.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> VDTLBTUploader::APIKeyForTarget(long target) {
  // Only these three targets get the configured key; every other target gets none, even one that
  // has an upload URL.
  if (target == kVDTCORTargetFLL || target == kVDTCORTargetCSH || target == kVDTCORTargetINT) {
    return configuration_.apiKey;
  }
  return std::nullopt;
}

std::optional<VDTCORClock> VDTLBTUploader::nextUploadTimeForTarget(long target) {
  std::lock_guard lock(next_upload_mutex_);
  const auto found = nextUploadTimeByTarget_.find(target);
  if (found == nextUploadTimeByTarget_.end()) return std::nullopt;
  return found->second;
}

void VDTLBTUploader::setNextUploadTime(std::optional<VDTCORClock> time, long target) {
  std::lock_guard lock(next_upload_mutex_);
  // A nullopt time erases the entry, so nextUploadTimeForTarget reports none again for that
  // target.
  if (time) {
    nextUploadTimeByTarget_[target] = *time;
  } else {
    nextUploadTimeByTarget_.erase(target);
  }
}

void VDTLBTUploader::setOperationFinishedObserver(std::function<void(const VDTLBTUploadOperation&)> observer) {
  std::lock_guard lock(operations_mutex_);
  finished_observer_ = std::move(observer);
}

void VDTLBTUploader::uploadTarget(long target, long conditions) {
  std::shared_ptr<VDTCORStoragePromiseProtocol> storage = configuration_.registrar->storagePromiseForTarget(target);
  // Without a storage nothing is queued, so no operation runs and the observer is not called.
  if (!storage) {
    VDTCORLogError(kVDTCORMCEGeneralError,
                   "Failed to upload target: {} - could not find corresponding storage instance.", target);
    return;
  }
  VDTLBTUploadOperation::Context context;
  context.target = target;
  context.conditions = conditions;
  context.uploadURL = serverURLForTarget(target).value_or(std::string());
  context.queue = &uploadQueue_;
  context.storage = std::move(storage);
  // The operation holds the uploader only weakly, so queued operations do not keep the uploader
  // alive.
  context.metadataProvider = weak_from_this();
  context.metricsController = configuration_.registrar->metricsControllerForTarget(target);
  context.http = configuration_.http;
  context.clock = configuration_.clock;
  context.now = configuration_.now;
  context.client = configuration_.client;
  auto operation = std::make_shared<VDTLBTUploadOperation>(std::move(context));
  VDTCORLogDebug("Upload operation created: {}, target: {}", static_cast<const void*>(operation.get()), target);
  std::size_t count = 0;
  {
    std::lock_guard lock(operations_mutex_);
    queued_.push_back(operation);
    // The count includes the running operation and is used only for the log.
    count = queued_.size() + (running_ ? 1 : 0);
  }
  VDTCORLogDebug("Upload operation scheduled: {}, operation count: {}", static_cast<const void*>(operation.get()),
                 count);
  startNextOperation();
}

void VDTLBTUploader::startNextOperation() {
  std::shared_ptr<VDTLBTUploadOperation> next;
  {
    std::lock_guard lock(operations_mutex_);
    // running_ stays set until operationFinished clears it, so a call made while one runs only
    // leaves the new operation queued.
    if (running_ || queued_.empty()) return;
    next = queued_.front();
    queued_.pop_front();
    running_ = next;
  }
  std::weak_ptr<VDTLBTUploader> weak = weak_from_this();
  // Operations start on the upload queue, never inside the caller's call.
  uploadQueue_.post([weak, next] {
    auto self = weak.lock();
    // If the uploader is gone by the time the task runs, the operation is not started.
    if (!self) {
      VDTCORLogDebug("Internal inconsistency: VDTLBTUploader was deallocated during upload.");
      return;
    }
    // The callback captures next, which keeps the operation alive until it reports back.
    next->start([weak, next] {
      if (auto uploader = weak.lock()) {
        uploader->operationFinished(next);
      } else {
        VDTCORLogDebug("Internal inconsistency: VDTLBTUploader was deallocated during upload.");
      }
    });
  });
}

void VDTLBTUploader::operationFinished(const std::shared_ptr<VDTLBTUploadOperation>& operation) {
  VDTCORLogDebug("Upload operation finished: {}, uploadAttempted: {}", static_cast<const void*>(operation.get()),
                 operation->uploadAttempted() ? "YES" : "NO");
  std::deque<std::shared_ptr<VDTLBTUploadOperation>> cancelled;
  std::function<void(const VDTLBTUploadOperation&)> observer;
  {
    std::lock_guard lock(operations_mutex_);
    // With queue [A ordinary, B high-priority, C ordinary] behind a finished operation that sent a
    // request, the queue becomes [B] and A and C are cancelled. If no request was sent, the queue
    // is left unchanged.
    if (operation->uploadAttempted()) {
      // One request per burst of ordinary requests; a forced one (a report that must go now)
      // stays queued and runs in its turn.
      std::deque<std::shared_ptr<VDTLBTUploadOperation>> kept;
      for (auto& queued : queued_) {
        if (queued->conditions() & VDTCORUploadConditionHighPriority) {
          kept.push_back(std::move(queued));
        } else {
          cancelled.push_back(std::move(queued));
        }
      }
      queued_.swap(kept);
    }
    // The comparison keeps a late callback from clearing the slot of a different running
    // operation.
    if (running_ == operation) running_.reset();
    observer = finished_observer_;
  }
  // Cancels and observer calls run after the lock is released, so the observer can call back into
  // the uploader without deadlock. Dropped operations are reported right after the finished one.
  for (const auto& dropped : cancelled) dropped->cancel();
  if (observer) {
    observer(*operation);
    for (const auto& dropped : cancelled) observer(*dropped);
  }
  // running_ is already cleared here, so the next queued operation, if any, is posted.
  startNextOperation();
}

}  // namespace kv::quenda
