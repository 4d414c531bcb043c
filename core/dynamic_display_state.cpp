/*
 * Serialises the virtual display's state as four keys, all required when read back, with both
 * enumerations carried by their case names.
 */
#include "core/dynamic_display_state.h"

namespace kv::core {

Json DynamicDisplayState::toJson() const {
  return JsonObjectWriter()
      .field("width", width)
      .field("height", height)
      .field("size", size)
      .field("screens", screens)
      .take();
}

DynamicDisplayState DynamicDisplayState::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // The values follow member order.
  return {r.required<std::int64_t>("width"), r.required<std::int64_t>("height"),
          r.required<DynamicDisplaySize>("size"), r.required<DynamicScreens>("screens")};
}

}  // namespace kv::core
