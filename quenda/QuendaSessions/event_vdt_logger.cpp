/*
 * Two senders of session start events. DevEventConsoleLogger prints a decoded copy of the event at
 * info level, but only when the process was started with its command-line argument. EventVDTLogger
 * first checks that the event encodes, then wraps it in a default-tier transport event. It shows
 * it to the console logger, if there is one, before giving it to the transport, and turns the
 * transport's (written, error) result into the completion's single optional error.
 */
#include "quenda/QuendaSessions/event_vdt_logger.h"

#include <algorithm>

#include <pb_decode.h>

#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {

void DevEventConsoleLogger::send(const std::shared_ptr<SessionStartEvent>& event, Completion) {
  const auto host = QNDCurrentHostInfo();
  const auto& arguments = host->arguments;
  // The argument must equal one launch argument exactly; a prefix or substring does not count.
  if (!event || std::find(arguments.begin(), arguments.end(), commandLineArgument_) == arguments.end()) return;
  quenda_appquality_sessions_SessionEvent decoded = event->decodedCopy();
  const std::string text = "Printing Session Event due to \"" + commandLineArgument_ + "\" command line argument\n" +
                           SessionStartEvent::describe(decoded);
  // The decoded copy owns allocated fields. It is released only after describe has produced the
  // text from it.
  pb_release(quenda_appquality_sessions_SessionEvent_fields, &decoded);
  QNDLoggerWrapper::logWithLevel(kVULLoggerLevelInfo, kQuendaSessionsService, kQuendaSessionsCode, text);
}

EventVDTLogger::EventVDTLogger(std::shared_ptr<VelloranDataTransportProtocol> transport,
                               std::shared_ptr<EventVDTLoggerProtocol> devEventConsoleLogger)
    : velloranDataTransport_(std::move(transport)), devEventConsoleLogger_(std::move(devEventConsoleLogger)) {}

void EventVDTLogger::send(const std::shared_ptr<SessionStartEvent>& event, Completion completion) {
  QNDError encode_error;
  // encoded() reports its failure in encode_error. A null event has no encoder, so it gets its own
  // error with code -1.
  if (!event || !event->encoded(&encode_error)) {
    if (!event) encode_error = QNDError::withFailureReason(kVelloranDataTransportProtocolErrorDomain, -1, "No event.");
    completion(encode_error);
    return;
  }
  std::shared_ptr<VDTCOREvent> transport_event = velloranDataTransport_->eventForTransport();
  if (!transport_event) {
    completion(QNDError(kVelloranDataTransportProtocolErrorDomain, kVelloranDataTransportWriteFailure));
    return;
  }
  transport_event->setDataObject(event);
  transport_event->setQosTier(VDTCOREventQoSDefault);
  // The console logger gets a no-op completion and runs before sending, so it prints even when the
  // send later fails.
  if (devEventConsoleLogger_) devEventConsoleLogger_->send(event, [](std::optional<QNDError>) {});
  velloranDataTransport_->sendDataEvent(
      transport_event, [completion = std::move(completion)](bool written, std::optional<QNDError> error) {
        // A transport error takes precedence. Otherwise written means success, and not written
        // without an error is reported as a write failure.
        if (error) {
          completion(std::move(error));
        } else if (written) {
          completion(std::nullopt);
        } else {
          completion(QNDError(kVelloranDataTransportProtocolErrorDomain, kVelloranDataTransportWriteFailure));
        }
      });
}

}  // namespace kv::quenda
