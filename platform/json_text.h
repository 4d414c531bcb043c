#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"

namespace kv::platform {

// Arrays and objects nested deeper than this are refused: no file, message or answer of ours
// comes near it, and hostile input must not exhaust the stack of whoever walks the value later.
inline constexpr int kMaxJsonDepth = 64;

// One JSON value, or nothing for anything else: text that is not JSON (trailing bytes too), or
// that nests deeper than kMaxJsonDepth. Every reader of outside JSON text goes through here.
std::optional<nlohmann::json> parseJsonText(std::string_view text);
std::optional<nlohmann::json> parseJsonText(const Bytes& bytes);

}  // namespace kv::platform
