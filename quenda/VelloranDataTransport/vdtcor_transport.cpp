/*
 * Sets up the shared transport components and sends client events. VDTCORLoadTransportComponents
 * registers the flat-file store, the uploader and the metrics controller once per process, and a
 * valid VDTCORTransport::make calls it before building a transport. Sending copies the event,
 * stamps the copy with a clock snapshot and passes it, with the transport's transformers, to the
 * transformer stage, which stores it asynchronously.
 */
#include "quenda/VelloranDataTransport/vdtcor_transport.h"

#include <mutex>

#include "quenda/VelloranDataTransport/vdtcor_assert.h"
#include "quenda/VelloranDataTransport/vdtcor_flat_file_storage.h"
#include "quenda/VelloranDataTransport/vdtcor_lifecycle.h"
#include "quenda/VelloranDataTransport/vdtcor_metrics_controller.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtlbt_uploader.h"

namespace kv::quenda {

void VDTCORLoadTransportComponents() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the body has run, and makes later calls do
  // nothing.
  std::call_once(once, [] {
    VDTCORRegistrar& registrar = VDTCORRegistrar::sharedInstance();
    auto storage = VDTCORFlatFileStorage::sharedInstance();
    // One store serves all five targets, including the test target. The test target gets no
    // uploader below, so the timer never uploads its stored events.
    for (long target : {kVDTCORTargetTest, kVDTCORTargetLBT, kVDTCORTargetFLL, kVDTCORTargetCSH, kVDTCORTargetINT}) {
      registrar.registerStorage(storage, target);
    }
    auto uploader = VDTLBTUploader::sharedInstance();
    for (long target : {kVDTCORTargetLBT, kVDTCORTargetFLL, kVDTCORTargetCSH, kVDTCORTargetINT}) {
      registrar.registerUploader(uploader, target);
    }
    auto metrics = VDTCORMetricsController::sharedInstance();
    registrar.registerMetricsController(metrics, kVDTCORTargetCSH);
    registrar.registerMetricsController(metrics, kVDTCORTargetFLL);
    (void)VDTCORLifecycle::sharedInstance();
  });
}

VDTCORTransport::VDTCORTransport(std::string mappingID, std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                                 long target, VDTCORTransformer& transformer)
    : mappingID_(std::move(mappingID)),
      transformers_(std::move(transformers)),
      target_(target),
      transformerInstance_(&transformer) {}

std::optional<VDTCORTransport> VDTCORTransport::make(const std::string& mappingID,
                                                     std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                                                     long target) {
  // Invalid arguments skip the component setup; the four-argument make then asserts and returns
  // nothing.
  if (mappingID.empty() || target <= 0) {
    return make(mappingID, std::move(transformers), target, VDTCORTransformer::sharedInstance());
  }
  VDTCORLoadTransportComponents();
  return make(mappingID, std::move(transformers), target, VDTCORTransformer::sharedInstance());
}

std::optional<VDTCORTransport> VDTCORTransport::make(const std::string& mappingID,
                                                     std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                                                     long target, VDTCORTransformer& transformer) {
  // Checked here as well, so a caller that supplies its own transformer gets the same validation.
  if (!VDTCORAssert(!mappingID.empty(), "A mapping ID cannot be nil or empty")) return std::nullopt;
  if (!VDTCORAssert(target > 0, "A target cannot be negative or 0")) return std::nullopt;
  // The transport keeps only a pointer to the transformer, so the transformer must outlive it.
  return VDTCORTransport(mappingID, std::move(transformers), target, transformer);
}

std::shared_ptr<VDTCOREvent> VDTCORTransport::eventForTransport() const {
  std::optional<VDTCOREvent> event = VDTCOREvent::make(mappingID_, target_);
  // Null when no event can be made for this mapping ID and target.
  return event ? std::make_shared<VDTCOREvent>(std::move(*event)) : nullptr;
}

std::shared_ptr<VDTCOREvent> VDTCORTransport::eventForTransportWithProductData(
    const VDTCORProductData& productData) const {
  std::optional<VDTCOREvent> event = VDTCOREvent::make(mappingID_, productData, target_);
  return event ? std::make_shared<VDTCOREvent>(std::move(*event)) : nullptr;
}

void VDTCORTransport::sendDataEvent(const std::shared_ptr<VDTCOREvent>& event, VDTCORTransportCompletion onComplete) {
  // A failed assertion does not stop the send; a null event is left for sendEvent to reject.
  VDTCORAssert(!event || event->qosTier() != VDTCOREventQoSTelemetry, "Use -sendTelemetryEvent, please.");
  sendEvent(event, std::move(onComplete));
}

void VDTCORTransport::sendTelemetryEvent(const std::shared_ptr<VDTCOREvent>& event,
                                         VDTCORTransportCompletion onComplete) {
  // Changes the caller's own event, before sendEvent takes its copy.
  if (event) event->setQosTier(VDTCOREventQoSTelemetry);
  sendEvent(event, std::move(onComplete));
}

void VDTCORTransport::sendEvent(const std::shared_ptr<VDTCOREvent>& event, VDTCORTransportCompletion onComplete) {
  if (!VDTCORAssert(event != nullptr, "You can't send a nil event")) {
    if (onComplete) onComplete(false, std::nullopt);
    return;
  }
  // A copy, so later changes the caller makes to their event do not reach the stored one.
  auto copied = std::make_shared<VDTCOREvent>(event->copy());
  // Stamped at send time, before the transformers run on their queue.
  copied->setClockSnapshot(VDTCORClock::snapshot());
  transformerInstance_->transformEvent(std::move(copied), transformers_, std::move(onComplete));
}

}  // namespace kv::quenda
