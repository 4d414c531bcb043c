#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kv::quenda {

// Extra typed content that some errors carry beyond domain, code and user information (the
// installations service's HTTP error keeps its response here). Recovered with
// std::dynamic_pointer_cast.
class QNDErrorDetail {
 public:
  virtual ~QNDErrorDetail() = default;
};

// User-information keys every error may carry.
inline constexpr const char* kQNDLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kQNDLocalizedFailureReasonKey = "NSLocalizedFailureReason";

// The error value of the reporting stack: a domain and a code, with user information (strings
// and numbers) and optionally the error it wraps. Plain value; copies share the wrapped error.
struct QNDError {
  std::string domain;
  long code = 0;
  nlohmann::json user_info = nlohmann::json::object();
  std::shared_ptr<const QNDError> underlying;
  std::shared_ptr<const QNDErrorDetail> detail;

  QNDError() = default;
  QNDError(std::string error_domain, long error_code, nlohmann::json info = nlohmann::json::object())
      : domain(std::move(error_domain)), code(error_code), user_info(std::move(info)) {}

  // An error whose failure reason is `reason`.
  static QNDError withFailureReason(std::string error_domain, long error_code, const std::string& reason);

  // The failure reason when one was given, else empty.
  std::string localizedFailureReason() const;
  // The description when one was given; else the failure reason; else a generic sentence that
  // names the domain and code.
  std::string localizedDescription() const;

  template <typename D>
  std::shared_ptr<const D> detailAs() const {
    return std::dynamic_pointer_cast<const D>(detail);
  }
};

std::ostream& operator<<(std::ostream& out, const QNDError& error);

// Hands `error` to a caller that asked for it (`out` may be null).
inline void QNDSetError(QNDError* out, QNDError error) {
  if (out) *out = std::move(error);
}

// A programming error of a caller (a bad argument, editing locked options, an out-of-range
// timestamp): `name` is the exception name of the component, `reason` the sentence.
class QNDException : public std::logic_error {
 public:
  QNDException(std::string exception_name, const std::string& reason)
      : std::logic_error(reason), name_(std::move(exception_name)) {}
  const std::string& name() const { return name_; }
  std::string reason() const { return what(); }

 private:
  std::string name_;
};

}  // namespace kv::quenda
