#pragma once

// The refusal of one of the service's own endpoints (e-mail codes, account deletion), read
// from the answer's body.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/wire_json.h"

namespace kv::backend {

class EmailCodeError : public std::runtime_error {
 public:
  EmailCodeError(std::string code, std::optional<std::int64_t> retry_after = std::nullopt,
                 std::optional<std::int64_t> attempts_left = std::nullopt);

  // From a refusal's body (any JSON value, an empty object when the body was not JSON):
  // "error" when it is a string, else "unavailable"; "retry_after" and "attempts_left" when
  // they are integers.
  static EmailCodeError fromBody(const core::Json& body);

  const std::string& code() const { return code_; }
  std::optional<std::int64_t> retry_after() const { return retry_after_; }
  std::optional<std::int64_t> attempts_left() const { return attempts_left_; }

  bool operator==(const EmailCodeError& other) const {
    return code_ == other.code_ && retry_after_ == other.retry_after_ && attempts_left_ == other.attempts_left_;
  }

 private:
  std::string code_;
  std::optional<std::int64_t> retry_after_;
  std::optional<std::int64_t> attempts_left_;
};

}  // namespace kv::backend
