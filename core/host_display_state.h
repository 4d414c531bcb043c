#pragma once

// What the host reports to the viewer about its displays: which it has, which is shared, the
// modes of that one, the stream scale and the virtual display.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/display_mode_option.h"
#include "core/dynamic_display_state.h"
#include "core/mac_display.h"
#include "core/stream_scale.h"
#include "core/wire_json.h"

namespace kv::core {

struct HostDisplayState {
  std::vector<MacDisplay> displays;  // offered for sharing
  std::uint32_t display_id = 0;      // the display being shared
  std::vector<DisplayModeOption> modes;  // of the shared display
  std::int32_t current_mode_id = 0;
  std::int32_t original_mode_id = 0;  // the mode before the viewer's changes; "restore" returns to it
  StreamScale stream_scale = StreamScale::default_scale;
  std::optional<bool> supports_dynamic;
  std::optional<DynamicDisplayState> dynamic;  // the virtual display in use
  // Set by the host session after construction:
  std::optional<bool> dynamic_failed;
  std::optional<bool> supports_dynamic_hold;  // the host accepts "hold_dynamic"
  std::optional<bool> dynamic_cancelled;      // ended from the host's own controls

  // Upper bounds that keep a received state cheap to show and to hold.
  static constexpr std::size_t max_displays = 16;
  static constexpr std::size_t max_display_name_bytes = 256;  // UTF-8
  static constexpr std::size_t max_modes = 256;

  // The first mode whose id is current_mode_id, if any.
  std::optional<DisplayModeOption> current_mode() const;

  // The sanity check applied before a state is sent and to every one received: at most 16
  // displays, names of at most 256 UTF-8 bytes, at most 256 modes, each mode valid. Ids are not
  // cross-checked and the optional fields are not examined.
  bool isValid() const;

  bool operator==(const HostDisplayState&) const = default;

  Json toJson() const;
  static HostDisplayState fromJson(const Json& json);  // throws JsonError
};

}  // namespace kv::core
