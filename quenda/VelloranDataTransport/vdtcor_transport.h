#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenda/VelloranDataTransport/vdtcor_event.h"
#include "quenda/VelloranDataTransport/vdtcor_transformer.h"

namespace kv::quenda {

// A client's channel to one target under one mapping ID (log source). Sending stores a copy of
// the event stamped with the current clocks; the upload follows on its own.
class VDTCORTransport {
 public:
  // Nothing (after an assertion) for an empty mapping ID or a target of 0 or below. Creating
  // the first transport of the process also sets up the shared store, uploader and metrics.
  static std::optional<VDTCORTransport> make(const std::string& mappingID,
                                             std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                                             long target);
  // The same over a given transformer stage (tests use their own registrar).
  static std::optional<VDTCORTransport> make(const std::string& mappingID,
                                             std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                                             long target, VDTCORTransformer& transformer);

  // A new event of this transport's mapping ID and target.
  std::shared_ptr<VDTCOREvent> eventForTransport() const;
  std::shared_ptr<VDTCOREvent> eventForTransportWithProductData(const VDTCORProductData& productData) const;

  // A tier-1 event should go through sendTelemetryEvent (an assertion says so; it is sent).
  void sendDataEvent(const std::shared_ptr<VDTCOREvent>& event, VDTCORTransportCompletion onComplete = nullptr);
  // Sets the event's tier to 1 (on the caller's object) and sends it.
  void sendTelemetryEvent(const std::shared_ptr<VDTCOREvent>& event, VDTCORTransportCompletion onComplete = nullptr);

  const std::string& mappingID() const { return mappingID_; }
  long target() const { return target_; }
  const std::vector<std::shared_ptr<VDTCOREventTransformer>>& transformers() const { return transformers_; }

 private:
  VDTCORTransport(std::string mappingID, std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                  long target, VDTCORTransformer& transformer);
  void sendEvent(const std::shared_ptr<VDTCOREvent>& event, VDTCORTransportCompletion onComplete);

  std::string mappingID_;
  std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers_;
  long target_ = 0;
  VDTCORTransformer* transformerInstance_ = nullptr;
};

// Registers the shared store (targets 999 to 1003), uploader (1000 to 1003) and metrics
// controller (1002 and 1001) with the shared registrar, once per process; the store's creation
// starts the upload coordinator's timer.
void VDTCORLoadTransportComponents();

}  // namespace kv::quenda
