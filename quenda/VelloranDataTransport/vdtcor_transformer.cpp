/*
 * Runs an event through its transformers on a serial queue and hands the result to the storage of
 * the event's target. A background task is begun before the work is queued. It is ended on every
 * path after the completion has been called, so the work can finish while the app is backgrounded.
 * Transformers run in list order, each on the output of the one before.
 */
#include "quenda/VelloranDataTransport/vdtcor_transformer.h"

#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_assert.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {

VDTCORTransformer& VDTCORTransformer::sharedInstance() {
  // Created on first use and never destroyed, so the queued closures that capture this stay valid.
  static auto* transformer = new VDTCORTransformer(VDTCORRegistrar::sharedInstance());
  return *transformer;
}

VDTCORTransformer::VDTCORTransformer(VDTCORRegistrar& registrar) : registrar_(registrar) {}

void VDTCORTransformer::transformEvent(std::shared_ptr<const VDTCOREvent> event,
                                       std::vector<std::shared_ptr<VDTCOREventTransformer>> transformers,
                                       VDTCORTransportCompletion completion) {
  // Completes with (false, nothing) at once, before any background task is begun.
  if (!VDTCORAssert(event != nullptr, "You can't write a nil event")) {
    if (completion) completion(false, std::nullopt);
    return;
  }
  VDTCORApplication& application = VDTCORApplication::sharedApplication();
  const VDTCORBackgroundIdentifier task = application.beginBackgroundTaskWithName("VDTTransformer", nullptr);
  eventWritingQueue_.post([this, event, transformers = std::move(transformers), completion = std::move(completion),
                           task, &application] {
    // Used for every early exit; it calls the completion before ending the task.
    auto finish = [&](bool written, std::optional<QNDError> error) {
      if (completion) completion(written, std::move(error));
      application.endBackgroundTask(task);
    };
    // A copy, because the given event is const and each transformer takes its input by value.
    VDTCOREvent current = *event;
    for (const auto& transformer : transformers) {
      if (!transformer) {
        VDTCORLogError(kVDTCORMCETransformerDoesntImplementTransform, "Transformer doesn't implement transformVDTEvent: {}",
                       "(null)");
        finish(false, std::nullopt);
        return;
      }
      VDTCORLogDebug("Applying a transformer to event {}", current.description());
      std::optional<VDTCOREvent> transformed = transformer->transformVDTEvent(std::move(current));
      if (!transformed) {
        finish(false, std::nullopt);
        return;
      }
      current = std::move(*transformed);
    }
    // Looked up by the transformed event's target, which a transformer may have changed.
    std::shared_ptr<VDTCORStorageProtocol> storage = registrar_.storageForTarget(current.target());
    if (!storage) {
      VDTCORLogError(kVDTCORMCEGeneralError, "A storage must be registered for target {}", current.target());
      finish(false, QNDError::withFailureReason("VDTCORTransformer", -1, "No storage is registered for the target."));
      return;
    }
    // This completion captures its own copies because it may run after the queued closure, and
    // with it finish, are gone.
    storage->storeEvent(std::make_shared<const VDTCOREvent>(std::move(current)),
                        [completion, task, &application](bool written, std::optional<QNDError> error) {
                          if (completion) completion(written, std::move(error));
                          application.endBackgroundTask(task);
                        });
  });
}

void VDTCORTransformer::appWillBackground() {}
void VDTCORTransformer::appWillForeground() {}
void VDTCORTransformer::appWillTerminate() {}

}  // namespace kv::quenda
