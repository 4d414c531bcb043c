/*
 * Implements the signed-in window's rules as plain functions over values the view models pass in:
 * the chip and status line of this computer, spinners, stream figures, the choice of sharing-panel
 * content, the request card, device rows, dates and permission rows. Most are if-chains where the
 * first matching condition decides, so the order of the checks is itself the rule. formatted()
 * wraps snprintf for the numeric figures. formatDate() renders dates through ICU in an optional
 * locale and time zone. ICU also upper-cases the route's first code point, which plain byte
 * handling could not do beyond ASCII.
 */
#include "app/interface/signed_in_presenters.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "platform/log.h"
#include "transport/peer/status_lines.h"
#include "transport/signalling/identity_code.h"

namespace kv::ui {

namespace {

// Joins the two halves of a status sentence, with a space on each side of the middle dot.
constexpr const char* kMiddleDot = " \u00B7 ";

// snprintf stops at the 64-byte buffer, so a very large value gives a shortened string. For
// example, 59.6 with "%.0f fps" gives "60 fps".
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// `date` through ICU's date style (and time style, unless none) in the style's locale and
// time zone.
std::string formatDate(Date date, icu::DateFormat::EStyle date_style, icu::DateFormat::EStyle time_style,
                       const DateStyle& style) {
  // An empty locale name falls back to the process's default locale.
  const icu::Locale locale = style.locale.empty() ? icu::Locale::getDefault() : icu::Locale(style.locale.c_str());
  // kNone for the time style selects a date-only formatter; the unique_ptr owns whatever ICU
  // creates.
  std::unique_ptr<icu::DateFormat> format(
      time_style == icu::DateFormat::kNone ? icu::DateFormat::createDateInstance(date_style, locale)
                                           : icu::DateFormat::createDateTimeInstance(date_style, time_style, locale));
  // On failure the caller gets "": approvedText() then yields "Approved " with nothing after it.
  if (!format) {
    platform::logError("interface", "no date format for the locale {}", style.locale);
    return {};
  }
  if (!style.time_zone.empty()) {
    // adoptTimeZone takes ownership of the created zone; with no name the formatter keeps ICU's
    // default zone.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(style.time_zone)));
  }
  icu::UnicodeString text;
  // ICU dates are milliseconds since the Unix epoch, hence the factor of 1000.
  format->format(date.unixSeconds() * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace

// Streaming outranks hosting, which outranks readiness; without permissions the chip says "Setup
// needed" whatever the account's state.
Chip thisMacChip(bool is_streaming, bool is_hosting, bool permissions_ready, bool account_online) {
  if (is_streaming) return {"Sharing", palette::green};
  if (is_hosting) return {"Waiting", palette::amber};
  if (permissions_ready) return account_online ? Chip{"Online", palette::green} : Chip{"Reaching account", palette::amber};
  return {"Setup needed", palette::orange};
}

std::string thisMacStatus(const CardState& card) {
  if (card.is_streaming) {
    // With viewer "iPad": "Sharing with iPad · you can keep using this Mac"; with no account
    // viewer the name becomes "a device".
    return "Sharing with " + card.account_viewer.value_or("a device") + kMiddleDot + "you can keep using this Mac";
  }
  if (card.account_viewer && card.is_hosting) return connectingText(*card.account_viewer);
  if (card.pending_peer) return "A device is asking to connect";
  if (card.has_invitation) return "Waiting for a device to scan the invitation";
  // Checked after the request and invitation lines, so those still show while permissions are
  // missing.
  if (!card.permissions_ready) return "Allow Screen Recording and Accessibility to share";
  // Hosting with nothing more specific to say shows the session's own progress text as it is.
  if (card.is_hosting) return card.state;
  return std::string("Ready") + kMiddleDot + "your iPhone can connect with one tap";
}

bool thisMacShowsSpinner(const CardState& card) {
  return card.is_hosting && !card.is_streaming && card.account_viewer.has_value();
}

bool statusRowShowsSpinner(bool is_hosting, const std::string& state) {
  namespace status = peer::status;
  // Exact string matches only; an ended, failed or unlisted status line gets no spinner.
  static constexpr std::string_view kUnderWay[] = {
      status::starting_listener, status::ready_to_pair,    status::approve_peer,     status::peer_approved,
      status::switching_network, status::connecting_local, status::connecting_relay, status::approved_connecting,
      status::waiting_for_approval};
  return is_hosting && std::find(std::begin(kUnderWay), std::end(kUnderWay), state) != std::end(kUnderWay);
}

std::vector<std::string> streamFigures(double captured_fps, double network_mbps, std::optional<std::int64_t> round_trip_ms,
                                       const std::string& route_text) {
  // For example, 59.6 fps and 12.34 Mbps give "60 fps" and "12.3 Mbps"; the round trip is appended
  // only when known.
  std::vector<std::string> figures{formatted("%.0f fps", captured_fps), formatted("%.1f Mbps", network_mbps)};
  if (round_trip_ms) figures.push_back(std::to_string(*round_trip_ms) + " ms");
  if (!route_text.empty()) {
    // The first character (a code point) upper-cased, the rest as it is.
    icu::UnicodeString route = icu::UnicodeString::fromUTF8(route_text);
    // char32At reads a whole code point, even a surrogate pair. U16_LENGTH (1 or 2 units) skips
    // it, so "direct" becomes "Direct". u_toupper maps one code point to one code point.
    const UChar32 first = route.char32At(0);
    icu::UnicodeString upper;
    upper.append(u_toupper(first));
    upper.append(route, U16_LENGTH(first), route.length() - U16_LENGTH(first));
    std::string utf8;
    upper.toUTF8String(utf8);
    figures.push_back(utf8);
  }
  return figures;
}

std::string streamSummary(int width, int height, std::int64_t target_fps, bool is_hosting) {
  // For example, 1920, 1080 and 60 give "Streams 1920 × 1080 pixels at up to 60 frames per
  // second."
  std::string text = "Streams " + std::to_string(width) + " \u00D7 " + std::to_string(height) + " pixels at up to " +
                     std::to_string(target_fps) + " frames per second.";
  if (is_hosting) text += " Stop sharing to change these.";
  return text;
}

std::string shownError(const std::optional<std::string>& session_error, const std::optional<std::string>& account_error) {
  // Here the session's error wins, the reverse of the signed-out screen's slot.
  if (session_error) return *session_error;
  return account_error.value_or("");
}

bool showsSharingPanel(bool has_pending_peer, bool has_invitation, bool has_account_viewer) {
  // A pending request always shows the panel; an invitation shows it only while no account device
  // is connecting.
  return has_pending_peer || (has_invitation && !has_account_viewer);
}

std::string signedInAsText(const std::optional<std::string>& email) { return email ? "Signed in as " + *email : ""; }

SharingContent sharingContent(bool has_pending_peer, bool has_invitation, bool has_account_viewer) {
  // The request outranks the invitation, which outranks an account device connecting; with none of
  // them the panel shows the status row.
  if (has_pending_peer) return SharingContent::request;
  if (has_invitation) return SharingContent::invitation;
  if (has_account_viewer) return SharingContent::connecting;
  return SharingContent::status;
}

std::string_view sharingContentName(SharingContent content) {
  switch (content) {
    case SharingContent::request:
      return "request";
    case SharingContent::invitation:
      return "invitation";
    case SharingContent::connecting:
      return "connecting";
    case SharingContent::status:
      return "status";
  }
  // Reached only for a value outside the four enumerators.
  return "status";
}

RequestCard requestCard(const std::string& viewer_name, bool is_new_device, const std::optional<Bytes>& identity) {
  RequestCard card;
  // The long form is used for a new device; it adds the check-code line only when the identity
  // bytes are known, and it spaces its texts wider (4 rather than 2).
  if (is_new_device) {
    card.title = "Allow " + viewer_name + " to view and control your Mac?";
    card.detail = "It hasn't connected to this Mac before. Once you allow it, it connects with one tap.";
    if (identity) {
      card.code_line = "Check Settings on the device: its code should be " + signalling::IdentityCode::make(*identity) + ".";
    }
    card.spacing = 4;
  } else {
    card.title = "Allow this device to view and control your Mac?";
    card.detail = viewer_name;
    card.detail_is_name = true;
    card.spacing = 2;
  }
  return card;
}

std::string connectingText(const std::string& device_name) { return "Connecting to " + device_name + "\u2026"; }

DevicesHeader devicesHeader(bool is_online, std::size_t viewer_devices) {
  // Being offline outranks the count, and only this case turns on the progress indicator.
  if (!is_online) return {true, "Reaching account"};
  if (viewer_devices == 0) return {false, "None signed in"};
  // For example, 2 devices give "2 signed in".
  return {false, std::to_string(viewer_devices) + " signed in"};
}

DeviceStatus deviceStatus(bool is_connected, bool is_streaming) {
  // The dot is tertiary only when not connected; once connected it is green, and only the text
  // tells streaming from connecting.
  if (!is_connected) return {std::string("Signed in") + kMiddleDot + "can connect", palette::tertiary};
  return {is_streaming ? "Viewing this Mac" : "Connecting", palette::green};
}

std::vector<std::string> emptyDevicesSteps(const std::optional<std::string>& email) {
  // Without an address the middle step reads "Sign in as this account".
  return {"Install Kestrelvane on your iPhone or iPad", "Sign in as " + email.value_or("this account"),
          "This Mac shows up there; tap it to connect"};
}

std::string approvedText(Date approved_at, const DateStyle& style) {
  return "Approved " + formatDate(approved_at, icu::DateFormat::kMedium, icu::DateFormat::kNone, style);
}

std::string autoApproveText(const std::optional<Date>& until, const DateStyle& style) {
  if (!until) return std::string("Off") + kMiddleDot + "each new device asks here first";
  return "On until " + formatDate(*until, icu::DateFormat::kMedium, icu::DateFormat::kShort, style);
}

PermissionRow permissionRow(Permission permission, bool allowed) {
  PermissionRow row;
  // Any value other than screen_recording takes the Accessibility texts.
  if (permission == Permission::screen_recording) {
    row.title = "Screen Recording";
    row.detail = "Lets Kestrelvane stream your display";
  } else {
    row.title = "Accessibility";
    row.detail = "Lets your iPhone move the pointer and type";
  }
  // `allowed` switches the symbol, its colour and the Allow button together.
  row.symbol = allowed ? "checkmark.circle.fill" : "lock";
  row.symbol_colour = allowed ? palette::green : palette::orange;
  row.shows_allow = !allowed;
  return row;
}

std::string reopenHint(bool capture_allowed) {
  return capture_allowed ? "Granted in System Settings? It is picked up when you return."
                         : "Just turned on Screen Recording? macOS applies it when Kestrelvane reopens.";
}

}  // namespace kv::ui
