#include "transport/backend/email_code_error.h"

#include "transport/backend/json_fields.h"

namespace kv::backend {

EmailCodeError::EmailCodeError(std::string code, std::optional<std::int64_t> retry_after,
                               std::optional<std::int64_t> attempts_left)
    : std::runtime_error("service refused the request: " + code),
      code_(std::move(code)),
      retry_after_(retry_after),
      attempts_left_(attempts_left) {}

EmailCodeError EmailCodeError::fromBody(const core::Json& body) {
  return EmailCodeError(stringField(body, "error").value_or("unavailable"), integerField(body, "retry_after"),
                        integerField(body, "attempts_left"));
}

}  // namespace kv::backend
