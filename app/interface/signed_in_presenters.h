#pragma once

// The rules of the signed-in main window: this computer's card, the sharing panel, the devices
// and approved viewers, the permissions card, the auto-approve row and the stream summary. Pure
// functions, no Qt; the view models feed them the session's published values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/interface/presenters.h"
#include "platform/bytes.h"
#include "platform/date.h"

namespace kv::ui {

// --- This Mac card ----------------------------------------------------------------------------
struct Chip {
  std::string label;
  Rgba colour;
  bool operator==(const Chip&) const = default;
};
// The state chip: streaming, hosting, ready or not. Ready, it says "Online" only once the
// account's service has been heard from (`account_online`); until then it says what the devices
// header says, "Reaching account", so the window never claims both.
Chip thisMacChip(bool is_streaming, bool is_hosting, bool permissions_ready, bool account_online);

// What the card's status line is made from.
struct CardState {
  bool is_streaming = false;
  bool is_hosting = false;
  bool permissions_ready = false;
  std::optional<std::string> account_viewer;  // the name of the account device that asked
  std::optional<std::string> pending_peer;
  bool has_invitation = false;
  std::string state;  // the session's own progress text
};
std::string thisMacStatus(const CardState& card);
// The small progress indicator beside the status: while an account device connects.
bool thisMacShowsSpinner(const CardState& card);
// The sharing panel's status row turns its progress indicator only while hosting and the
// session's status line says something is under way; never beside an ended or failed state.
bool statusRowShowsSpinner(bool is_hosting, const std::string& state);

// The figures chip while streaming: frame rate, network rate, then the round trip and the route
// when known (the route with its first letter upper-cased).
std::vector<std::string> streamFigures(double captured_fps, double network_mbps, std::optional<std::int64_t> round_trip_ms,
                                       const std::string& route_text);

// --- Main window ------------------------------------------------------------------------------
// The sentence under the stream settings.
std::string streamSummary(int width, int height, std::int64_t target_fps, bool is_hosting);
// The session's error wins over the account's; "" for none.
std::string shownError(const std::optional<std::string>& session_error, const std::optional<std::string>& account_error);
// The sharing panel stands in the window for a request, or for an invitation nobody of the
// account asked for.
bool showsSharingPanel(bool has_pending_peer, bool has_invitation, bool has_account_viewer);
// The footer's account line; "" when the user has no address.
std::string signedInAsText(const std::optional<std::string>& email);

// --- Sharing panel ----------------------------------------------------------------------------
enum class SharingContent { request, invitation, connecting, status };
SharingContent sharingContent(bool has_pending_peer, bool has_invitation, bool has_account_viewer);
std::string_view sharingContentName(SharingContent content);

struct RequestCard {
  std::string title;
  std::string detail;            // a sentence for a new device; the viewer's name otherwise
  bool detail_is_name = false;   // drawn monospaced
  std::string code_line;         // "" when there is none
  double spacing = 2;            // between the texts
  bool operator==(const RequestCard&) const = default;
};
// The request card: a new account device's form names it and gives its check code (from its
// identity key, when the request is known); a scanned invitation's form shows the name alone.
RequestCard requestCard(const std::string& viewer_name, bool is_new_device, const std::optional<Bytes>& identity);
// "Connecting to <name>…"
std::string connectingText(const std::string& device_name);

// --- Devices ----------------------------------------------------------------------------------
struct DevicesHeader {
  bool reaching = false;  // the progress indicator with "Reaching account"
  std::string text;
  bool operator==(const DevicesHeader&) const = default;
};
DevicesHeader devicesHeader(bool is_online, std::size_t viewer_devices);

struct DeviceStatus {
  std::string text;
  Rgba dot;
  bool operator==(const DeviceStatus&) const = default;
};
DeviceStatus deviceStatus(bool is_connected, bool is_streaming);
// The three steps of the empty list.
std::vector<std::string> emptyDevicesSteps(const std::optional<std::string>& email);

// --- Dates ------------------------------------------------------------------------------------
// `locale` and `time_zone` (an Olson name) empty: the user's, as the process has them.
struct DateStyle {
  std::string locale;
  std::string time_zone;
};
// "Approved " + the abbreviated date, no time.
std::string approvedText(Date approved_at, const DateStyle& style = {});
// "Off · each new device asks here first", or "On until " + abbreviated date and short time.
std::string autoApproveText(const std::optional<Date>& until, const DateStyle& style = {});

// --- Permissions ------------------------------------------------------------------------------
enum class Permission { screen_recording, accessibility };
struct PermissionRow {
  std::string title;
  std::string detail;
  std::string symbol;
  Rgba symbol_colour;
  bool shows_allow = false;  // the "Allow" button; "Allowed" otherwise
  bool operator==(const PermissionRow&) const = default;
};
PermissionRow permissionRow(Permission permission, bool allowed);
// The reopen row's hint; "Reopen Kestrelvane" shows only while Screen Recording is missing.
std::string reopenHint(bool capture_allowed);

}  // namespace kv::ui
