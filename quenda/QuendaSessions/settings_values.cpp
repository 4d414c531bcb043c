/*
 * Reads a Boolean or a finite number from a JSON object and returns nothing, rather than throwing,
 * when the container is not an object, the key is missing or the type is wrong.
 */
#include "quenda/QuendaSessions/settings_values.h"

#include <cmath>

namespace kv::quenda {

std::optional<bool> settingsBool(const nlohmann::json& container, const char* key) {
  if (!container.is_object()) return std::nullopt;
  const auto found = container.find(key);
  if (found == container.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) {
    const double value = found->get<double>();
    // Only exactly 0 or 1 count as Booleans. A value such as 0.5 or 2 gives nothing.
    if (value == 0) return false;
    if (value == 1) return true;
  }
  return std::nullopt;
}

std::optional<double> settingsNumber(const nlohmann::json& container, const char* key) {
  if (!container.is_object()) return std::nullopt;
  const auto found = container.find(key);
  if (found == container.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  // Values that are not finite are reported as missing.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace kv::quenda
