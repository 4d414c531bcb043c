/*
 * Finishes a session start event and hands it to the transport. The calling thread blocks while
 * the installation identity is fetched. The identity, or empty strings, is written into the event
 * before sending. The completion runs from the logger's callback with the transport error, else
 * any installations failure, else success.
 */
#include "quenda/QuendaSessions/session_coordinator.h"

#include "quenda/core/qnd_logger.h"

namespace kv::quenda {

SessionCoordinator::SessionCoordinator(std::shared_ptr<InstallationsProtocol> installations,
                                       std::shared_ptr<EventVDTLoggerProtocol> logger)
    : installations_(std::move(installations)), qndLogger_(std::move(logger)) {}

void SessionCoordinator::sendSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                                          std::function<void(SessionsOutcome)> completion) {
  InstallationIdentityResult identity = fetchInstallationIdAndToken(*installations_);
  SessionsOutcome installations_failure;
  if (identity.identity) {
    // Fields are always written, empty on failure, so the event is sent even without an identity.
    event->writeInstallationFields(identity.identity->installationID, identity.identity->authToken);
  } else {
    event->writeInstallationFields("", "");
    // A timeout and a failed identifier are reported as different kinds; only the latter carries
    // the installations error.
    installations_failure =
        identity.timedOut
            ? QuendaSessionsError{QuendaSessionsError::Kind::SessionInstallationsTimeOutError, std::nullopt}
            : QuendaSessionsError{QuendaSessionsError::Kind::SessionInstallationsError, identity.error};
  }
  qndLogger_->send(event, [installations_failure, completion = std::move(completion)](std::optional<QNDError> error) {
    // A transport error takes precedence and hides any installations failure recorded above.
    if (error) {
      completion(QuendaSessionsError{QuendaSessionsError::Kind::DataTransportError, error});
      return;
    }
    QNDLoggerWrapper::logWithLevel(kVULLoggerLevelDebug, kQuendaSessionsService, kQuendaSessionsCode,
                                   "Successfully logged Session Start event to VelloranDataTransport");
    // After a successful send, an earlier identity failure is still reported, so the caller learns
    // the event went out without its installation fields.
    completion(installations_failure);
  });
}

}  // namespace kv::quenda
