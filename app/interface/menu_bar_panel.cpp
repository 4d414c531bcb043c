#include "app/interface/menu_bar_panel.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/remaining_time.h"

namespace kv::ui {

namespace {

std::string upperFirst(const std::string& text) {
  if (text.empty()) return text;
  const icu::UnicodeString whole = icu::UnicodeString::fromUTF8(text);
  const int32_t first_end = whole.moveIndex32(0, 1);
  icu::UnicodeString head(whole, 0, first_end);
  head.toUpper();
  std::string result;
  head.append(whole, first_end, whole.length() - first_end).toUTF8String(result);
  return result;
}

std::string mbps(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f Mbps", value);
  return text;
}

std::string wholeNumber(double value) {
  // Halves away from zero; a figure that is not finite reads as 0.
  if (!std::isfinite(value)) return "0";
  return std::to_string(static_cast<long long>(std::round(value)));
}

}  // namespace

Rgba panelDotColor(const PanelInput& input) {
  if (input.is_streaming) return palette::green;
  if (input.is_hosting) return palette::amber;
  return palette::tertiary;
}

std::string panelStatusText(const PanelInput& input) {
  if (input.is_streaming) return "Sharing with " + input.account_viewer_name.value_or("a device");
  if (input.is_hosting) return input.state;
  if (input.dynamic_held_until) return "Paused \u00B7 " + input.held_viewer_name.value_or("viewer") + " is away";
  if (input.update_required) return "Update required";
  return "Not sharing";
}

PanelCard panelCard(const PanelInput& input) {
  if (input.is_streaming) return PanelCard::streaming;
  if (input.dynamic_held_until) return PanelCard::held;
  return PanelCard::none;
}

std::vector<StatRow> streamingRows(const PanelInput& input) {
  std::vector<StatRow> rows;
  rows.push_back({"network", "Route", input.route_text.empty() ? "Measuring\u2026" : upperFirst(input.route_text)});
  rows.push_back({"arrow.up.arrow.down", "Speed", mbps(input.network_mbps)});
  rows.push_back({"speedometer", "Frames", wholeNumber(input.captured_fps) + " fps captured"});
  if (input.encoded_width >= 1) {
    rows.push_back({"rectangle.dashed", "Encoded",
                    std::to_string(input.encoded_width) + " \u00D7 " + std::to_string(input.encoded_height)});
  }
  if (input.round_trip_ms) rows.push_back({"timer", "Round trip", std::to_string(*input.round_trip_ms) + " ms"});
  if (input.dynamic_text) rows.push_back({"iphone", "Dynamic display", *input.dynamic_text});
  rows.push_back({"slider.horizontal.3", "Settings",
                  input.resolution_name + " \u00B7 up to " + std::to_string(input.target_fps) + " fps"});
  return rows;
}

std::vector<StatRow> heldRows(const PanelInput& input, Date now) {
  std::vector<StatRow> rows;
  if (input.dynamic_text) rows.push_back({"iphone", "Dynamic display", *input.dynamic_text});
  if (input.dynamic_held_until) {
    rows.push_back({"pause.circle", "Held for " + input.held_viewer_name.value_or("the viewer"),
                    core::remainingTimeText(*input.dynamic_held_until, now)});
  }
  return rows;
}

std::vector<PanelActionItem> panelActions(const PanelInput& input) {
  std::vector<PanelActionItem> items;
  if (input.pending_peer) {
    items.push_back({PanelAction::review_request, "Review request from " + *input.pending_peer, "hand.raised"});
  }
  items.push_back({PanelAction::show, "Show Kestrelvane", "macwindow"});
  if (input.dynamic_text) items.push_back({PanelAction::end_dynamic, "End Dynamic mode", "rectangle.on.rectangle.slash"});
  if (input.is_hosting) {
    items.push_back({PanelAction::stop_sharing, "Stop sharing", "stop.circle"});
  } else {
    items.push_back({PanelAction::create_invitation, "Create invitation", "qrcode"});
  }
  if (input.has_update_controller) {
    items.push_back({PanelAction::check_for_updates, "Check for Updates\u2026", "arrow.down.circle", input.can_check_updates});
  }
  items.push_back({PanelAction::quit, "Quit Kestrelvane", "power"});
  return items;
}

std::string panelActionName(PanelAction action) {
  switch (action) {
    case PanelAction::review_request: return "reviewRequest";
    case PanelAction::show: return "show";
    case PanelAction::end_dynamic: return "endDynamic";
    case PanelAction::stop_sharing: return "stopSharing";
    case PanelAction::create_invitation: return "createInvitation";
    case PanelAction::check_for_updates: return "checkForUpdates";
    case PanelAction::quit: return "quit";
  }
  return "show";
}

PanelPoint panelOrigin(const std::optional<PanelRect>& icon, const std::optional<PanelPoint>& pointer,
                       const PanelRect& screen, double width, double height) {
  constexpr double kGap = 4, kCornerInset = 8;
  PanelPoint origin{screen.x + screen.width - width - kCornerInset, screen.y + kCornerInset};
  std::optional<PanelRect> anchor = icon && icon->width > 0 && icon->height > 0 ? icon : std::nullopt;
  if (!anchor && pointer) anchor = PanelRect{pointer->x, pointer->y, 0, 0};
  if (anchor) {
    origin.x = anchor->x + anchor->width / 2 - width / 2;
    const bool upper_half = anchor->y + anchor->height / 2 < screen.y + screen.height / 2;
    origin.y = upper_half ? anchor->y + anchor->height + kGap : anchor->y - height - kGap;
  }
  origin.x = std::max(screen.x, std::min(origin.x, screen.x + screen.width - width));
  origin.y = std::max(screen.y, std::min(origin.y, screen.y + screen.height - height));
  return origin;
}

std::vector<std::string> panelSymbols() {
  return {"viewfinder", "network", "arrow.up.arrow.down", "speedometer", "rectangle.dashed", "timer", "iphone",
          "slider.horizontal.3", "pause.circle", "hand.raised", "macwindow", "rectangle.on.rectangle.slash",
          "stop.circle", "qrcode", "arrow.down.circle", "power"};
}

}  // namespace kv::ui
