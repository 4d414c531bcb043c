#pragma once

// The menu-bar panel's rules: the header's status text and dot, the card it shows (the live
// figures of a stream, or the countdown of a display held for an absent viewer) and the action
// list. Pure functions of the session's published values; the countdown also of `now`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/interface/presenters.h"
#include "platform/date.h"

namespace kv::ui {

// What the panel reads of the host session and of the updater.
struct PanelInput {
  bool is_streaming = false;
  bool is_hosting = false;
  bool update_required = false;
  std::string state;
  std::optional<std::string> account_viewer_name;
  std::optional<std::string> pending_peer;
  std::optional<std::string> dynamic_text;
  std::optional<Date> dynamic_held_until;
  std::optional<std::string> held_viewer_name;
  std::string route_text;
  double network_mbps = 0;
  double captured_fps = 0;
  std::int64_t encoded_width = 0;
  std::int64_t encoded_height = 0;
  std::optional<std::int64_t> round_trip_ms;
  std::string resolution_name;  // "Maximum (native)", "1440p" or "1080p"
  std::int64_t target_fps = 0;
  bool has_update_controller = false;
  bool can_check_updates = false;
};

inline constexpr double kPanelWidth = 280;
// The held card's countdown is redrawn this often (seconds).
inline constexpr double kPanelTickSeconds = 1;

Rgba panelDotColor(const PanelInput& input);
std::string panelStatusText(const PanelInput& input);

enum class PanelCard { none, streaming, held };
PanelCard panelCard(const PanelInput& input);

struct StatRow {
  std::string symbol;
  std::string label;
  std::string value;
  bool operator==(const StatRow&) const = default;
};
// The streaming card's rows, those whose condition holds, in order.
std::vector<StatRow> streamingRows(const PanelInput& input);
// The held card's rows at `now`: the virtual display's row when there is one, then the countdown.
std::vector<StatRow> heldRows(const PanelInput& input, Date now);

enum class PanelAction { review_request, show, end_dynamic, stop_sharing, create_invitation, check_for_updates, quit };
struct PanelActionItem {
  PanelAction action;
  std::string title;
  std::string symbol;
  bool enabled = true;
  bool operator==(const PanelActionItem&) const = default;
};
std::vector<PanelActionItem> panelActions(const PanelInput& input);
// A stable name for an action ("reviewRequest", "show", ...), for the views' object names.
std::string panelActionName(PanelAction action);

// Where the panel opens, in screen pixels with y growing downwards: under (or, in the screen's
// lower half, over) the tray icon when the desktop reports its place, else at the pointer, else
// in the screen's top-right corner; always inside the screen's available area.
struct PanelRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PanelRect&) const = default;
};
struct PanelPoint {
  double x = 0, y = 0;
  bool operator==(const PanelPoint&) const = default;
};
PanelPoint panelOrigin(const std::optional<PanelRect>& icon, const std::optional<PanelPoint>& pointer,
                       const PanelRect& screen, double width, double height);

// Every system symbol the panel shows.
std::vector<std::string> panelSymbols();

}  // namespace kv::ui
