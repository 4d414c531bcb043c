/*
 * Subscribes to the default notification center's background, foreground and terminate
 * notifications when built, and relays each one to the transformer's shared instance, then the
 * upload coordinator, then the registrar. The coordinator and registrar are held by reference, so
 * they must outlive the relay. The shared instance is built on first use from the shared
 * coordinator and registrar, and the shown code never deletes it.
 */
#include "quenda/VelloranDataTransport/vdtcor_lifecycle.h"

#include "quenda/VelloranDataTransport/vdtcor_application.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/VelloranDataTransport/vdtcor_registrar.h"
#include "quenda/VelloranDataTransport/vdtcor_transformer.h"
#include "quenda/VelloranDataTransport/vdtcor_upload_coordinator.h"
#include "quenda/core/qnd_notification_center.h"

namespace kv::quenda {

VDTCORLifecycle& VDTCORLifecycle::sharedInstance() {
  // Function-local static, so it is built once on the first call and the same object is handed out
  // after that.
  static auto* lifecycle =
      new VDTCORLifecycle(*VDTCORUploadCoordinator::sharedInstance(), VDTCORRegistrar::sharedInstance());
  return *lifecycle;
}

VDTCORLifecycle::VDTCORLifecycle(VDTCORUploadCoordinator& coordinator, VDTCORRegistrar& registrar)
    : coordinator_(coordinator), registrar_(registrar) {
  auto& center = QNDNotificationCenter::defaultCenter();
  // Each handler captures this, so the three tokens are kept and removed in the destructor; a
  // notification after destruction would otherwise call into a destroyed object.
  observers_[0] = center.addObserver(kVDTCORApplicationDidEnterBackgroundNotification,
                                     [this](const QNDNotification&) { appWillBackground(); });
  observers_[1] = center.addObserver(kVDTCORApplicationWillEnterForegroundNotification,
                                     [this](const QNDNotification&) { appWillForeground(); });
  observers_[2] = center.addObserver(kVDTCORApplicationWillTerminateNotification,
                                     [this](const QNDNotification&) { appWillTerminate(); });
}

VDTCORLifecycle::~VDTCORLifecycle() {
  for (int token : observers_) QNDNotificationCenter::defaultCenter().removeObserver(token);
}

// The transformer goes first, then the coordinator, then the registrar; foreground and terminate
// keep the same order.
void VDTCORLifecycle::appWillBackground() {
  VDTCORLogDebug("Signaling VDTCORTransformer that the app is backgrounding.");
  VDTCORTransformer::sharedInstance().appWillBackground();
  VDTCORLogDebug("Signaling VDTCORUploadCoordinator that the app is backgrounding.");
  coordinator_.appWillBackground();
  VDTCORLogDebug("Signaling VDTCORRegistrar that the app is backgrounding.");
  registrar_.appWillBackground();
}

void VDTCORLifecycle::appWillForeground() {
  VDTCORLogDebug("Signaling VDTCORTransformer that the app is foregrounding.");
  VDTCORTransformer::sharedInstance().appWillForeground();
  VDTCORLogDebug("Signaling VDTCORUploadCoordinator that the app is foregrounding.");
  coordinator_.appWillForeground();
  VDTCORLogDebug("Signaling VDTCORRegistrar that the app is foregrounding.");
  registrar_.appWillForeground();
}

void VDTCORLifecycle::appWillTerminate() {
  VDTCORLogDebug("Signaling VDTCORTransformer that the app is terminating.");
  VDTCORTransformer::sharedInstance().appWillTerminate();
  VDTCORLogDebug("Signaling VDTCORUploadCoordinator that the app is terminating.");
  coordinator_.appWillTerminate();
  VDTCORLogDebug("Signaling VDTCORRegistrar that the app is terminating.");
  registrar_.appWillTerminate();
}

}  // namespace kv::quenda
