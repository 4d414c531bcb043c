#pragma once

// A viewer's request to change how the host's display is shared.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/dynamic_display_state.h"
#include "core/stream_scale.h"
#include "core/wire_json.h"

namespace kv::core {

struct DisplayRequest {
  enum class Action {
    set_mode,          // switch to mode_id
    match_viewer,      // pick the mode that best fits viewer_width x viewer_height
    restore,           // back to the mode before the viewer's changes
    set_stream_scale,  // stream at stream_scale
    set_display,       // share display_id
    set_dynamic,       // start a virtual display for the viewer's screen
    end_dynamic,
    hold_dynamic,  // keep the virtual display for hold_seconds
  };

  Action action = Action::restore;
  std::optional<std::int32_t> mode_id;
  std::optional<double> viewer_width;  // the viewer's screen in points
  std::optional<double> viewer_height;
  std::optional<StreamScale> stream_scale;
  std::optional<std::uint32_t> display_id;
  std::optional<DynamicDisplaySize> dynamic_size;
  std::optional<DynamicScreens> screens;
  std::optional<bool> viewer_is_tablet;  // absent: the screen size decides
  std::optional<std::int64_t> hold_seconds;

  // Bounds of the fields, inclusive.
  static constexpr double min_viewer_side = 100;
  static constexpr double max_viewer_side = 10000;
  static constexpr std::int64_t max_hold_seconds = 3600;

  // Whether the fields this action needs are present and within bounds (a viewer side finite
  // and within 100..10000, a hold within 0..3600 seconds). Fields the action does not use are
  // ignored, whatever they hold; a mode or display id is not checked against the host's lists.
  bool isValid() const;

  bool operator==(const DisplayRequest&) const = default;

  Json toJson() const;
  static DisplayRequest fromJson(const Json& json);  // throws JsonError
};

// The list of all actions, in declaration order; they are also the JSON names.
template <>
struct JsonEnumCases<DisplayRequest::Action> {
  static constexpr std::array cases{
      std::pair{DisplayRequest::Action::set_mode, std::string_view("set_mode")},
      std::pair{DisplayRequest::Action::match_viewer, std::string_view("match_viewer")},
      std::pair{DisplayRequest::Action::restore, std::string_view("restore")},
      std::pair{DisplayRequest::Action::set_stream_scale, std::string_view("set_stream_scale")},
      std::pair{DisplayRequest::Action::set_display, std::string_view("set_display")},
      std::pair{DisplayRequest::Action::set_dynamic, std::string_view("set_dynamic")},
      std::pair{DisplayRequest::Action::end_dynamic, std::string_view("end_dynamic")},
      std::pair{DisplayRequest::Action::hold_dynamic, std::string_view("hold_dynamic")},
  };
};

}  // namespace kv::core
