#pragma once

#include <optional>
#include <string>

#include "quenda/core/qnd_error.h"

namespace kv::quenda {

// Why a session's event was not (fully) sent.
struct QuendaSessionsError {
  enum class Kind {
    SessionInstallationsError,  // with the installations' error
    DataTransportError,         // with the transport's error
    SessionSamplingError,
    SessionInstallationsTimeOutError,
    DisabledViaSettingsError,
    DataCollectionError,
    NoDependenciesError,
  };
  Kind kind;
  std::optional<QNDError> underlying;

  // The log level and message this outcome is reported with.
  int logLevel() const;
  std::string message() const;
};

// Success (nothing) or the reason.
using SessionsOutcome = std::optional<QuendaSessionsError>;

// Logs the outcome under "[QuendaSessions]" / "I-SES000000".
void reportSessionsOutcome(const SessionsOutcome& outcome);

inline constexpr const char* kQuendaSessionsService = "[QuendaSessions]";
inline constexpr const char* kQuendaSessionsCode = "I-SES000000";

}  // namespace kv::quenda
