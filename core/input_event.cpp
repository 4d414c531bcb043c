/*
 * Converts one input event to and from JSON. fromJson starts from a default event and reads each
 * key in turn. The first missing or ill-typed key throws, so no partly read event is returned.
 */
#include "core/input_event.h"

namespace kv::core {

Json InputEvent::toJson() const {
  return JsonObjectWriter()
      .field("session_epoch", session_epoch)
      .field("sequence", sequence)
      .field("geometry_revision", geometry_revision)
      .field("kind", kind)
      .field("position", position)
      .field("delta_x", delta_x)
      .field("delta_y", delta_y)
      .field("text", text)
      .field("key_code", key_code)
      .field("modifier_flags", modifier_flags)
      .field("button", button)
      .field("click_count", click_count)
      .field("press_id", press_id)
      .field("scroll_phase", scroll_phase)
      .field("momentum_phase", momentum_phase)
      .take();
}

InputEvent InputEvent::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // Assigning field by field ties each key to its member by name, so the read does not depend on
  // member order.
  InputEvent e;
  e.session_epoch = r.required<platform::Uuid>("session_epoch");
  e.sequence = r.required<std::uint64_t>("sequence");
  e.geometry_revision = r.required<std::uint64_t>("geometry_revision");
  e.kind = r.required<InputKind>("kind");
  // The position may be absent even for a click, pointer move or button press;
  // InputAuthority::isValid demands it for those kinds.
  e.position = r.optional<DesktopPoint>("position");
  e.delta_x = r.required<double>("delta_x");
  e.delta_y = r.required<double>("delta_y");
  e.text = r.optional<std::string>("text");
  e.key_code = r.optional<std::uint16_t>("key_code");
  e.modifier_flags = r.required<std::uint64_t>("modifier_flags");
  // Any int64 is read here, even out-of-range values such as a button of 7 or a click count of 0;
  // the range is judged by the lease.
  e.button = r.required<std::int64_t>("button");
  e.click_count = r.required<std::int64_t>("click_count");
  e.press_id = r.optional<platform::Uuid>("press_id");
  e.scroll_phase = r.optional<std::int64_t>("scroll_phase");
  e.momentum_phase = r.optional<std::int64_t>("momentum_phase");
  return e;
}

}  // namespace kv::core
