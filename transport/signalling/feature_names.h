#pragma once

// Names of the optional behaviours each end announces; a receiver enables one only when its
// name is in the list it received.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::signalling {

// In the viewer's "profile" control packet: it handles "display" and "wallpaper" and may send
// "command" and "displayRequest".
inline constexpr const char* display_control_feature = "display_v1";
// In the viewer's "profile" control packet: it draws the cursor from "cursor" packets.
inline constexpr const char* cursor_feature = "cursor_v1";
// In the "ready" control packet of either end: it accepts "signal" control packets, so the
// connection can be re-routed without the signalling connection.
inline constexpr const char* reroute_feature = "reroute_v1";
// In the "authorized" and "acknowledged" signal packets: it exchanges "network" packets.
inline constexpr const char* network_feature = "network_v1";

// Whether a received list names `feature`; no list names none.
inline bool hasFeature(const std::optional<std::vector<std::string>>& features, std::string_view feature) {
  return features && std::find(features->begin(), features->end(), feature) != features->end();
}

}  // namespace kv::signalling
