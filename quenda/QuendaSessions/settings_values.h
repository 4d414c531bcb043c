#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace kv::quenda {

// A settings value of the wanted type, or nothing for a missing or wrongly typed one. A
// Boolean may also be given as the number 0 or 1; a number may be an integer or not.
std::optional<bool> settingsBool(const nlohmann::json& container, const char* key);
std::optional<double> settingsNumber(const nlohmann::json& container, const char* key);

}  // namespace kv::quenda
