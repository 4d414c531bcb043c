#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/secret_store.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

inline constexpr const char* kQNDInstallationsErrorDomain = "com.quenda.installations";
// The service name the installations component logs under.
inline constexpr const char* kQNDInstallationsLogService = "[QuendaInstallations]";
enum QNDInstallationsErrorCode : long {
  kQNDInstallationsErrorCodeUnknown = 0,
  kQNDInstallationsErrorCodeKeychain = 1,
  kQNDInstallationsErrorCodeServerUnreachable = 2,
};

// What an HTTP error of the installations service carries besides its text.
struct QNDInstallationsHTTPError : QNDErrorDetail {
  std::string url;
  long status_code = 0;
  Bytes data;
};

// The errors of the installations component.
class QNDInstallationsErrorUtil {
 public:
  static QNDError keyChainErrorWithFunction(const std::string& function, platform::SecretStatus status);
  static QNDError installationNotFoundError(const std::string& app_id, const std::string& app_name);
  static QNDError corruptedIIDTokenData();
  static QNDError JSONSerializationError(std::optional<QNDError> underlying = std::nullopt);
  static QNDError FIDRegistrationErrorWithResponseMissingField(const std::string& field);
  static QNDError backoffIntervalWaitError();
  // Failure reason `reason`, or "Underlying error: <description>" when there is none.
  static QNDError installationsErrorWithCode(long code, const std::optional<std::string>& reason,
                                             std::optional<QNDError> underlying);
  // An HTTP answer outside 200..299. `body_for_text` is the body as it may appear in texts.
  static QNDError APIErrorWithHTTPResponse(const std::string& url, long status_code, const Bytes& body,
                                           const std::string& body_for_text);
  static bool isAPIError(const QNDError& error, long http_code);
  static std::optional<long> httpStatusOf(const QNDError& error);
  // 400, 403 and 404 answers to a registration mean the options are wrong.
  static bool doesRegistrationErrorRequireConfigChange(const QNDError& error);
  // Errors of this domain as they are; anything else wrapped (code 0, the original underneath).
  static QNDError publicDomainErrorWithError(const QNDError& error);
};

}  // namespace kv::quenda
