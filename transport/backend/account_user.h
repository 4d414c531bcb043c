#pragma once

// The signed-in user of the account service.

#include <optional>
#include <string>

#include "core/wire_json.h"

namespace kv::backend {

struct AccountUser {
  std::string uid;  // the identity-toolkit account id
  std::optional<std::string> email;
  std::optional<std::string> display_name;

  bool operator==(const AccountUser&) const = default;

  // Absent fields are left out; "uid" is required when reading. Throws core::JsonError.
  core::Json toJson() const;
  static AccountUser fromJson(const core::Json& json);
};

}  // namespace kv::backend
