#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/core/qnd_error.h"
#include "platform/worker_queue.h"

namespace kv::quenda {

// A client's last look at an event before it is stored: returns the event to store (changed or
// not), or nothing to drop it.
class VDTCOREventTransformer {
 public:
  virtual ~VDTCOREventTransformer() = default;
  virtual std::optional<VDTCOREvent> transformVDTEvent(VDTCOREvent event) = 0;
};

using VDTCORTransportCompletion = std::function<void(bool wasWritten, std::optional<QNDError> error)>;

// Runs the transformers of an event, one event at a time in submission order, and hands the
// survivor to the storage of its target. The completion is called exactly once.
class VDTCORTransformer {
 public:
  static VDTCORTransformer& sharedInstance();

  explicit VDTCORTransformer(VDTCORRegistrar& registrar);
  VDTCORTransformer(const VDTCORTransformer&) = delete;
  VDTCORTransformer& operator=(const VDTCORTransformer&) = delete;

  // A missing event, a missing transformer in the list, a transformer that drops the event or a
  // missing storage all complete with (false, ...) and store nothing.
  void transformEvent(std::shared_ptr<const VDTCOREvent> event,
                      std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                      VDTCORTransportCompletion completion);

  void appWillBackground();
  void appWillForeground();
  void appWillTerminate();

 private:
  VDTCORRegistrar& registrar_;
  platform::SerialQueue eventWritingQueue_{"com.velloran.VDTCORTransformer"};
};

}  // namespace kv::quenda
