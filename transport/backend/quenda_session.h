#pragma once

// The account session kept in the secret store across launches. The ID token is not part of
// it: that lives in memory only and is fetched again with the refresh token.

#include <optional>
#include <string>

#include "core/wire_json.h"
#include "platform/bytes.h"
#include "transport/backend/account_user.h"

namespace kv::backend {

struct QuendaSession {
  AccountUser user;
  std::string refresh_token;

  bool operator==(const QuendaSession&) const = default;

  // Both keys are required when reading. Throws core::JsonError.
  core::Json toJson() const;
  static QuendaSession fromJson(const core::Json& json);

  // The stored form (compact JSON), or nothing when a text is not valid UTF-8; and its reader,
  // which gives nothing for anything that is not a complete session record.
  std::optional<Bytes> encoded() const;
  static std::optional<QuendaSession> decode(const Bytes& data);
};

}  // namespace kv::backend
