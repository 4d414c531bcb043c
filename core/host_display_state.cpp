/*
 * Finds the current mode in the reported list, bounds-checks a whole host state and converts it to
 * and from JSON. isValid only checks sizes and each mode's own bounds; current_mode is the only
 * place that looks an id up.
 */
#include "core/host_display_state.h"

#include <algorithm>

namespace kv::core {

std::optional<DisplayModeOption> HostDisplayState::current_mode() const {
  // A linear search: with duplicate ids the earlier mode wins, and an id missing from the list, or
  // an empty list, gives none.
  const auto it = std::find_if(modes.begin(), modes.end(),
                               [this](const DisplayModeOption& m) { return m.id == current_mode_id; });
  if (it == modes.end()) return std::nullopt;
  return *it;
}

bool HostDisplayState::isValid() const {
  // The count is checked before any per-display work, so an oversized list is rejected without
  // walking its names.
  if (displays.size() > max_displays) return false;
  // Names are held as UTF-8, so their size is their byte count.
  for (const auto& d : displays)
    if (d.name.size() > max_display_name_bytes) return false;
  // Likewise, the count of modes is checked before any mode is judged.
  if (modes.size() > max_modes) return false;
  // This is true for an empty list, so a state with no modes passes.
  return std::all_of(modes.begin(), modes.end(), [](const DisplayModeOption& m) { return m.isValid(); });
}

Json HostDisplayState::toJson() const {
  return JsonObjectWriter()
      .field("displays", displays)
      .field("display_id", display_id)
      .field("modes", modes)
      .field("current_mode_id", current_mode_id)
      .field("original_mode_id", original_mode_id)
      .field("stream_scale", stream_scale)
      .field("supports_dynamic", supports_dynamic)
      .field("dynamic", dynamic)
      .field("dynamic_failed", dynamic_failed)
      .field("supports_dynamic_hold", supports_dynamic_hold)
      .field("dynamic_cancelled", dynamic_cancelled)
      .take();
}

HostDisplayState HostDisplayState::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // Aggregate initialisation fills the members in order up to `dynamic`; the three later members
  // start absent and are read separately below.
  HostDisplayState state{
      r.required<std::vector<MacDisplay>>("displays"),
      r.required<std::uint32_t>("display_id"),
      r.required<std::vector<DisplayModeOption>>("modes"),
      r.required<std::int32_t>("current_mode_id"),
      r.required<std::int32_t>("original_mode_id"),
      r.required<StreamScale>("stream_scale"),
      r.optional<bool>("supports_dynamic"),
      r.optional<DynamicDisplayState>("dynamic"),
  };
  // Each of these keys stays absent when it is missing.
  state.dynamic_failed = r.optional<bool>("dynamic_failed");
  state.supports_dynamic_hold = r.optional<bool>("supports_dynamic_hold");
  state.dynamic_cancelled = r.optional<bool>("dynamic_cancelled");
  return state;
}

}  // namespace kv::core
