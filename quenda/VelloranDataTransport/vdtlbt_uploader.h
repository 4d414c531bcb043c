#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_uploader.h"
#include "quenda/VelloranDataTransport/vdtlbt_http_client.h"
#include "quenda/VelloranDataTransport/vdtlbt_upload_metadata_provider.h"
#include "quenda/VelloranDataTransport/vdtlbt_upload_operation.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// The uploader of targets 1000 to 1003. Each request of the coordinator queues one upload
// operation; operations run one at a time, and once one has sent a request the ordinary
// operations queued behind it are dropped (one request per burst of requests). A forced
// operation (VDTCORUploadConditionHighPriority: an event that must go at once, such as a crash
// report) is never dropped: it runs in its turn, whatever went before it. Keeps, in memory, when
// the back end allows each target's next request.
class VDTLBTUploader : public VDTCORUploader,
                       public VDTLBTUploadMetadataProvider,
                       public std::enable_shared_from_this<VDTLBTUploader> {
 public:
  struct Configuration {
    // Looked up for storages and metrics controllers.
    VDTCORRegistrar* registrar = nullptr;
    std::map<long, std::string> uploadURLs;
    std::string apiKey;
    std::shared_ptr<VDTLBTHTTPClient> http;
    VDTCORClockSource clock;
    std::function<Date()> now;
    VDTLBTMacClientInfo client;

    // The shared registrar, the service's URLs and key, libcurl trusting QUENDA_CA_FILE when set.
    static Configuration standard();
  };

  static std::shared_ptr<VDTLBTUploader> sharedInstance();

  explicit VDTLBTUploader(Configuration configuration);

  void uploadTarget(long target, long conditions) override;

  std::optional<VDTCORClock> nextUploadTimeForTarget(long target) override;
  void setNextUploadTime(std::optional<VDTCORClock> time, long target) override;
  // The key for 1001, 1002 and 1003; none for 1000 or anything else.
  std::optional<std::string> APIKeyForTarget(long target) override;
  std::optional<std::string> serverURLForTarget(long target) const;

  // Called after each operation finished (tests wait for uploads with it).
  void setOperationFinishedObserver(std::function<void(const VDTLBTUploadOperation&)> observer);

 private:
  void startNextOperation();
  void operationFinished(const std::shared_ptr<VDTLBTUploadOperation>& operation);

  Configuration configuration_;
  std::mutex next_upload_mutex_;
  std::map<long, VDTCORClock> nextUploadTimeByTarget_;

  std::mutex operations_mutex_;
  std::deque<std::shared_ptr<VDTLBTUploadOperation>> queued_;
  std::shared_ptr<VDTLBTUploadOperation> running_;
  std::function<void(const VDTLBTUploadOperation&)> finished_observer_;

  platform::SerialQueue uploadQueue_{"com.velloran.VDTLBTUploader"};
};

}  // namespace kv::quenda
