/*
 * Judges a viewer's display request and moves it to and from JSON. Reading and judging are
 * separate steps: fromJson accepts any mix of the optional keys, and isValid, called afterwards,
 * decides whether the chosen action has what it needs.
 */
#include "core/display_request.h"

#include <cmath>

namespace kv::core {
namespace {

// An absent side fails, NaN and infinity fail, 99.5 fails, and 100 and 10000 both pass.
bool isViewerSide(const std::optional<double>& side) {
  return side && std::isfinite(*side) && *side >= DisplayRequest::min_viewer_side &&
         *side <= DisplayRequest::max_viewer_side;
}

}  // namespace

bool DisplayRequest::isValid() const {
  // Every action has its own case and there is no default, so an added action that is left out can
  // be flagged by the compiler's switch warnings. The return after the switch covers a value
  // outside the enumeration.
  switch (action) {
    case Action::set_mode:
      return mode_id.has_value();
    case Action::match_viewer:
      return isViewerSide(viewer_width) && isViewerSide(viewer_height);
    case Action::restore:
    case Action::end_dynamic:
      return true;
    case Action::set_stream_scale:
      return stream_scale.has_value();
    case Action::set_display:
      return display_id.has_value();
    case Action::set_dynamic:
      // Besides both sides, this action needs a size and a screens choice; viewer_is_tablet may
      // stay absent.
      return isViewerSide(viewer_width) && isViewerSide(viewer_height) && dynamic_size && screens;
    case Action::hold_dynamic:
      // A hold of 0 passes, 3600 passes and 3601 fails.
      return hold_seconds && *hold_seconds >= 0 && *hold_seconds <= max_hold_seconds;
  }
  return false;
}

Json DisplayRequest::toJson() const {
  return JsonObjectWriter()
      .field("action", action)
      .field("mode_id", mode_id)
      .field("viewer_width", viewer_width)
      .field("viewer_height", viewer_height)
      .field("stream_scale", stream_scale)
      .field("display_id", display_id)
      .field("dynamic_size", dynamic_size)
      .field("screens", screens)
      .field("viewer_is_tablet", viewer_is_tablet)
      .field("hold_seconds", hold_seconds)
      .take();
}

DisplayRequest DisplayRequest::fromJson(const Json& json) {
  const JsonObjectReader r(json);
  // The optional keys come back absent when missing, in the same member order as the struct.
  return {
      r.required<Action>("action"),
      r.optional<std::int32_t>("mode_id"),
      r.optional<double>("viewer_width"),
      r.optional<double>("viewer_height"),
      r.optional<StreamScale>("stream_scale"),
      r.optional<std::uint32_t>("display_id"),
      r.optional<DynamicDisplaySize>("dynamic_size"),
      r.optional<DynamicScreens>("screens"),
      r.optional<bool>("viewer_is_tablet"),
      r.optional<std::int64_t>("hold_seconds"),
  };
}

}  // namespace kv::core
