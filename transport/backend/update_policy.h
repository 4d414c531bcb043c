#pragma once

// The service's minimum build for one platform, and its message to the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/wire_json.h"

namespace kv::backend {

struct UpdatePolicy {
  std::int64_t minimum_build = 0;
  std::optional<std::string> message;

  bool operator==(const UpdatePolicy&) const = default;

  core::Json toJson() const;
  // "minimum_build" must be an integer in the signed 64-bit range; other keys are ignored.
  // Throws core::JsonError.
  static UpdatePolicy fromJson(const core::Json& json);
  // Nothing for a body that is not a policy.
  static std::optional<UpdatePolicy> decode(std::string_view body);
};

}  // namespace kv::backend
