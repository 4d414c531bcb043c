/*
 * Builds every error of the installations domain from a code and a failure-reason text, optionally
 * chaining an underlying error, and reads HTTP status codes back out of them. HTTP answers carry a
 * QNDInstallationsHTTPError detail with the URL, the status and the raw body. The status queries
 * look only at that detail, so an error without it never matches a code. Foreign errors are
 * wrapped under code 0 and remain reachable as the underlying error.
 */
#include "quenda/core/qnd_installations_errors.h"

#include <memory>

namespace kv::quenda {

QNDError QNDInstallationsErrorUtil::installationsErrorWithCode(long code, const std::optional<std::string>& reason,
                                                               std::optional<QNDError> underlying) {
  // An explicit reason wins, even an empty one. With neither a reason nor an underlying error, the
  // failure reason is empty.
  std::string text = reason ? *reason : std::string();
  if (!reason && underlying) text = "Underlying error: " + underlying->localizedDescription();
  QNDError error = QNDError::withFailureReason(kQNDInstallationsErrorDomain, code, text);
  // The underlying error is moved into shared, immutable storage, so copies of this error share
  // one instance.
  if (underlying) error.underlying = std::make_shared<const QNDError>(std::move(*underlying));
  return error;
}

QNDError QNDInstallationsErrorUtil::keyChainErrorWithFunction(const std::string& function,
                                                              platform::SecretStatus status) {
  // The text joins the function name and the numeric status. For example, function "save" with
  // status 5 reads "save (5)".
  return installationsErrorWithCode(kQNDInstallationsErrorCodeKeychain, function + " (" + std::to_string(status) + ")",
                                    std::nullopt);
}

QNDError QNDInstallationsErrorUtil::installationNotFoundError(const std::string& app_id, const std::string& app_name) {
  return installationsErrorWithCode(kQNDInstallationsErrorCodeUnknown,
                                    "Installation for appID " + app_id + " appName " + app_name + " not found",
                                    std::nullopt);
}

QNDError QNDInstallationsErrorUtil::corruptedIIDTokenData() {
  return installationsErrorWithCode(kQNDInstallationsErrorCodeUnknown,
                                    "IID token data stored in Keychain is corrupted or in an incompatible format.",
                                    std::nullopt);
}

QNDError QNDInstallationsErrorUtil::JSONSerializationError(std::optional<QNDError> underlying) {
  return installationsErrorWithCode(kQNDInstallationsErrorCodeUnknown, "Failed to serialize JSON data.",
                                    std::move(underlying));
}

QNDError QNDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(const std::string& field) {
  return installationsErrorWithCode(kQNDInstallationsErrorCodeUnknown,
                                    "A required response field with name " + field + " is missing", std::nullopt);
}

QNDError QNDInstallationsErrorUtil::backoffIntervalWaitError() {
  return installationsErrorWithCode(kQNDInstallationsErrorCodeServerUnreachable, "Too many server requests.",
                                    std::nullopt);
}

QNDError QNDInstallationsErrorUtil::APIErrorWithHTTPResponse(const std::string& url, long status_code,
                                                             const Bytes& body, const std::string& body_for_text) {
  // Built directly rather than through installationsErrorWithCode, because it needs the detail
  // below and has no underlying error. Only body_for_text reaches the text; the detail keeps the
  // raw bytes for callers that inspect them.
  QNDError error = QNDError::withFailureReason(
      kQNDInstallationsErrorDomain, kQNDInstallationsErrorCodeUnknown,
      "The server responded with an error: \n - URL: " + url + " \n - HTTP status code: " + std::to_string(status_code) +
          " \n - Response body: " + body_for_text);
  auto detail = std::make_shared<QNDInstallationsHTTPError>();
  detail->url = url;
  detail->status_code = status_code;
  detail->data = body;
  error.detail = std::move(detail);
  return error;
}

std::optional<long> QNDInstallationsErrorUtil::httpStatusOf(const QNDError& error) {
  // Only errors carrying the HTTP detail have a status, so transport, parsing and validation
  // errors give nullopt.
  if (auto http = error.detailAs<QNDInstallationsHTTPError>()) return http->status_code;
  return std::nullopt;
}

bool QNDInstallationsErrorUtil::isAPIError(const QNDError& error, long http_code) {
  // Comparing an empty optional with a code is false, so an error without an HTTP status matches
  // no code.
  return httpStatusOf(error) == http_code;
}

bool QNDInstallationsErrorUtil::doesRegistrationErrorRequireConfigChange(const QNDError& error) {
  // A 500 answer, a 401 or a transport failure returns false here, so only these three statuses
  // count as a configuration problem.
  return isAPIError(error, 400) || isAPIError(error, 403) || isAPIError(error, 404);
}

QNDError QNDInstallationsErrorUtil::publicDomainErrorWithError(const QNDError& error) {
  // Errors already in the domain pass through unchanged, keeping their code and detail. Any other
  // error gets code 0 and, since no reason is given, the text "Underlying error: <description>".
  if (error.domain == kQNDInstallationsErrorDomain) return error;
  return installationsErrorWithCode(kQNDInstallationsErrorCodeUnknown, std::nullopt, error);
}

}  // namespace kv::quenda
