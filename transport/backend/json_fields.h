#pragma once

// Lenient readers of single members of a service's JSON answer: a member of another type reads
// as absent instead of failing the whole answer.

#include <cstdint>
#include <optional>
#include <string>

#include "core/wire_json.h"

namespace kv::backend {

// The member when it is a string.
std::optional<std::string> stringField(const core::Json& object, const char* key);
// The member when it is a JSON integer within the signed 64-bit range (30.0 or "30" are not).
std::optional<std::int64_t> integerField(const core::Json& object, const char* key);

// The answer body as a JSON object: an empty object for anything that does not parse as one.
core::Json objectFromBody(std::string_view body);

}  // namespace kv::backend
