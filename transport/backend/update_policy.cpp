#include "transport/backend/update_policy.h"

namespace kv::backend {

core::Json UpdatePolicy::toJson() const {
  return core::JsonObjectWriter().field("minimum_build", minimum_build).field("message", message).take();
}

UpdatePolicy UpdatePolicy::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  UpdatePolicy policy;
  policy.minimum_build = reader.required<std::int64_t>("minimum_build");
  policy.message = reader.optional<std::string>("message");
  return policy;
}

std::optional<UpdatePolicy> UpdatePolicy::decode(std::string_view body) {
  try {
    return fromJson(core::parseJson(body));
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace kv::backend
