/*
 * Gives the transport one application object, created on the first call to sharedApplication and
 * never deleted. Its constructor subscribes to the host's terminate notification on the default
 * centre and reposts it as the transport's own terminate notification, with the sender
 * "VDTCORApplication" and an empty JSON object as payload. Background tasks are not supported:
 * beginning one always yields the invalid identifier, and ending that identifier does nothing.
 */
#include "quenda/VelloranDataTransport/vdtcor_application.h"

#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"
#include "quenda/core/qnd_notification_center.h"

namespace kv::quenda {

VDTCORApplication& VDTCORApplication::sharedApplication() {
  static auto* application = [] {
    VDTCORLogDebug(
        "VDT is initializing. Please note that if you quit the app via the debugger and not through a lifecycle "
        "event, event data will remain on disk but storage won't have a reference to them since the singleton "
        "wasn't saved to disk.");
    // The instance is never deleted, so the destructor that removes the observer never runs for
    // the shared application.
    return new VDTCORApplication;
  }();
  return *application;
}

VDTCORApplication::VDTCORApplication() {
  terminate_observer_ = QNDNotificationCenter::defaultCenter().addObserver(
      kQNDApplicationWillTerminateNotification, [](const QNDNotification&) {
        VDTCORLogDebug("VDTCORPlatform is sending a notif that the app is terminating.");
        QNDNotificationCenter::defaultCenter().post(
            QNDNotification{kVDTCORApplicationWillTerminateNotification, "VDTCORApplication", nlohmann::json::object()});
      });
}

VDTCORApplication::~VDTCORApplication() { QNDNotificationCenter::defaultCenter().removeObserver(terminate_observer_); }

VDTCORBackgroundIdentifier VDTCORApplication::beginBackgroundTaskWithName(const std::string&, std::function<void()>) {
  // No background-task provider on this platform.
  return kVDTCORBackgroundIdentifierInvalid;
}

void VDTCORApplication::endBackgroundTask(VDTCORBackgroundIdentifier identifier) {
  if (identifier == kVDTCORBackgroundIdentifierInvalid) return;
  // Only a nonzero identifier reaches this line, and beginBackgroundTaskWithName never returns
  // one.
  VDTCORLogDebug("Ending background task with ID:{} was successful", identifier);
}

}  // namespace kv::quenda
