/*
 * Maps each session failure kind to the log level and message it is reported with.
 * reportSessionsOutcome logs a success line at info level when there is no error, and otherwise
 * logs the error's own level and text under the sessions service and code.
 */
#include "quenda/QuendaSessions/quenda_sessions_error.h"

#include <sstream>

#include "quenda/core/qnd_logger.h"

namespace kv::quenda {
namespace {

std::string describe(const std::optional<QNDError>& error) {
  // Kinds that carry no underlying error print "(none)" in their message.
  if (!error) return "(none)";
  std::ostringstream out;
  out << *error;
  return out.str();
}

}  // namespace

int QuendaSessionsError::logLevel() const {
  switch (kind) {
    // Sampling, disabled settings and disabled collection are expected outcomes, so they log at
    // debug level; every other kind logs as an error.
    case Kind::SessionSamplingError:
    case Kind::DisabledViaSettingsError:
    case Kind::DataCollectionError:
      return kVULLoggerLevelDebug;
    default:
      return kVULLoggerLevelError;
  }
}

std::string QuendaSessionsError::message() const {
  switch (kind) {
    case Kind::SessionInstallationsError:
      return "Error getting Quenda Installation ID: " + describe(underlying) + ". Skipping this Session Event";
    case Kind::DataTransportError:
      return "Error logging Session Start event to VelloranDataTransport: " + describe(underlying) + ".";
    case Kind::SessionSamplingError:
      return "Sessions SDK has sampled this session";
    case Kind::SessionInstallationsTimeOutError:
      return "Error getting Quenda Installation ID due to timeout. Skipping this Session Event";
    case Kind::DisabledViaSettingsError:
      return "Sessions SDK is disabled via Settings";
    case Kind::DataCollectionError:
      return "Data Collection is disabled for all subscribers. Skipping this Session Event";
    case Kind::NoDependenciesError:
      return "Sessions SDK did not have any dependent SDKs register as dependencies. Events will not be sent.";
  }
  // Reached only for a kind value outside the enumeration, and gives an empty message.
  return {};
}

void reportSessionsOutcome(const SessionsOutcome& outcome) {
  if (!outcome) {
    QNDLoggerWrapper::logWithLevel(kVULLoggerLevelInfo, kQuendaSessionsService, kQuendaSessionsCode,
                                   "Successfully logged Session Start event");
    return;
  }
  QNDLoggerWrapper::logWithLevel(outcome->logLevel(), kQuendaSessionsService, kQuendaSessionsCode, outcome->message());
}

}  // namespace kv::quenda
