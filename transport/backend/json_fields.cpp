#include "transport/backend/json_fields.h"

#include <limits>

namespace kv::backend {

std::optional<std::string> stringField(const core::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integerField(const core::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

core::Json objectFromBody(std::string_view body) {
  try {
    core::Json parsed = core::parseJson(body);
    if (parsed.is_object()) return parsed;
  } catch (const core::JsonError&) {
  }
  return core::Json::object();
}

}  // namespace kv::backend
