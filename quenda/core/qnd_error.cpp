/*
 * Builds and reads the error value: the failure reason and description are strings stored in
 * user_info. The description falls back first to the failure reason, then to a generic sentence
 * built from the domain and code.
 */
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

QNDError QNDError::withFailureReason(std::string error_domain, long error_code, const std::string& reason) {
  QNDError error(std::move(error_domain), error_code);
  error.user_info[kQNDLocalizedFailureReasonKey] = reason;
  return error;
}

std::string QNDError::localizedFailureReason() const {
  const auto found = user_info.find(kQNDLocalizedFailureReasonKey);
  if (found != user_info.end() && found->is_string()) return found->get<std::string>();
  return {};
}

std::string QNDError::localizedDescription() const {
  const auto found = user_info.find(kQNDLocalizedDescriptionKey);
  if (found != user_info.end() && found->is_string()) return found->get<std::string>();
  std::string reason = localizedFailureReason();
  if (!reason.empty()) return reason;
  // For domain "d" and code 3, with neither key set as a string, this gives: The operation
  // couldn’t be completed. (d error 3.)
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::ostream& operator<<(std::ostream& out, const QNDError& error) {
  return out << "Error Domain=" << error.domain << " Code=" << error.code << " \"" << error.localizedDescription()
             << "\"";
}

}  // namespace kv::quenda
