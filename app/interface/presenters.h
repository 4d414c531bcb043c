#pragma once

// The interface's rules, as pure functions: every text, colour, visibility and size that a view
// shows is decided here and only bound by the QML. No Qt, no state; sizes are in points.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.h"

namespace kv::ui {

// sRGB components 0..1 and an opacity.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

// The interface's eleven colours (one dark appearance).
namespace palette {
inline constexpr Rgba canvas{0.118, 0.117, 0.112, 1};
inline constexpr Rgba accent{0.96, 0.96, 0.96, 1};
inline constexpr Rgba primary{0.93, 0.93, 0.93, 1};
inline constexpr Rgba secondary{0.6, 0.6, 0.6, 1};
inline constexpr Rgba tertiary{0.42, 0.42, 0.42, 1};
inline constexpr Rgba line{1, 1, 1, 0.085};
inline constexpr Rgba card{1, 1, 1, 0.035};
inline constexpr Rgba tile{1, 1, 1, 0.06};
inline constexpr Rgba green{0.4, 0.8, 0.52, 1};
inline constexpr Rgba amber{0.93, 0.72, 0.4, 1};
inline constexpr Rgba orange{0.93, 0.62, 0.4, 1};
}  // namespace palette

// The type ramp: the interface's text sizes by role, in points. Every text of the views takes
// one of them; only the avatar's initial and the wordmark scale with a size of their own.
namespace type_ramp {
inline constexpr double display = 36;  // the welcome headline
inline constexpr double title1 = 22;  // a screen's title
inline constexpr double title2 = 21;  // this computer's name on its card
inline constexpr double title3 = 20;  // the sign-in code's digits
inline constexpr double headline = 17;  // a sheet's or panel's title
inline constexpr double body = 15;  // a row's title, a sign-in button
inline constexpr double callout = 14;  // a summary's title, the welcome paragraph
inline constexpr double subheadline = 13.5;  // a step, a help row's title
inline constexpr double control = 13;  // buttons, fields, section captions and lines of text
inline constexpr double footnote = 12.5;  // a row's detail, a section's footnote
inline constexpr double caption1 = 12;  // a label beside a value, a status line
inline constexpr double caption2 = 11.5;  // the card's figures
inline constexpr double caption3 = 11;  // small print: labels over facts, badges
inline constexpr double mini_label = 9;  // the welcome illustration's chip
inline constexpr double mini_text = 7;  // the welcome illustration's terminal lines
inline constexpr double mini_title = 6.5;  // the welcome illustration's terminal title
}  // namespace type_ramp

// --- Application entry -------------------------------------------------------------------
// The tray's symbol: an update the service demands wins over a running stream; otherwise the
// two displays, hosting or not.
std::string_view traySymbol(bool update_required, bool is_streaming);

// --- Root view -----------------------------------------------------------------------------
enum class Screen { update_required, signed_in, signed_out };
// A running stream is never replaced by the update screen.
Screen chooseScreen(bool update_required, bool is_streaming, bool signed_in);
std::string_view screenName(Screen screen);
// The content column's maximum width for a window content area of width × height.
double columnWidth(bool signed_in, double width, double height);
// The account popover's first line: the e-mail address, or "Signed in".
std::string accountPopoverText(const std::optional<std::string>& email);

// Window limits and first size.
inline constexpr int kWindowMinWidth = 520;
inline constexpr int kWindowMinHeight = 600;
inline constexpr int kWindowWidth = 600;
inline constexpr int kWindowHeight = 760;

// --- Updates -------------------------------------------------------------------------------
// "Version " + short version + " (" + build + ")", "?" for a missing part.
std::string versionText(const std::optional<std::string>& short_version, const std::optional<std::string>& build);
// The update screen's sentence: the service's message, else the built-in one.
std::string updateRequiredMessage(const std::optional<std::string>& message);
// "Last checked <relative date>" (named presentation, wide units, `locale`), or "Not checked yet".
std::string lastCheckText(const std::optional<Date>& last_check, Date now, const std::string& locale = "en_US");
// The phrase of a relative date `seconds_ago` in the past (negative: in the future), in the
// largest whole unit, full unit names, `locale`; `numeric` says "1 day ago" where the named
// style says "yesterday". Nothing when the locale's data cannot format it (logged).
std::optional<std::string> relativeDatePhrase(double seconds_ago, const std::string& locale, bool numeric);
// The download page and the link's title.
inline constexpr std::string_view kMakerDomain = "kestrelvane.app";
std::string downloadPageUrl();
std::string downloadLinkTitle();

// --- Stream settings -------------------------------------------------------------------------
struct DisplayChoice {
  std::uint32_t id = 0;
  int width = 0;
  int height = 0;
};
struct PickerOption {
  std::string text;
  std::int64_t value = 0;  // a display id, a frame rate or a resolution's index
  bool operator==(const PickerOption&) const = default;
};
// One option per display, in list order; "Main display" selecting `selected` when none is known.
std::vector<PickerOption> displayOptions(const std::vector<DisplayChoice>& displays, std::uint32_t selected);
std::vector<PickerOption> frameRateOptions();
// The index of the option whose value is `value`; -1 when none.
int optionIndex(const std::vector<PickerOption>& options, std::int64_t value);
// A card that must not change while hosting.
double lockedCardOpacity(bool is_hosting);

// --- Interface kit -------------------------------------------------------------------------
inline constexpr std::array<Rgba, 6> kAvatarPalette = {{{0.263, 0.996, 0.643, 1},
                                                        {0.569, 0.463, 0.996, 1},
                                                        {1.0, 0.392, 0.706, 1},
                                                        {0.569, 0.463, 0.996, 1},
                                                        {0.231, 0.62, 1.0, 1},
                                                        {0.996, 0.675, 0.263, 1}}};
// The palette index a name's avatar takes (31-hash of its UTF-16 code units, modulo 6).
int avatarColorIndex(std::string_view name);
Rgba avatarColor(std::string_view name);
// The first letter of a UTF-8 name, upper-cased (possibly more than one character); "" when the
// name holds no letter.
std::string initialOf(std::string_view name);
// What the account avatar is built from: a display name with content, else the e-mail's first
// piece between at signs (the whole address when it has none), else "".
std::string avatarName(const std::optional<std::string>& display_name, const std::optional<std::string>& email);
// The brand mark's stroke width for its side.
double brandMarkStroke(double size);
// A line that holds an e-mail address (`text`, the address in it), in the parts that give way
// differently when the line is too long for its place. `lead`, the text up to the address's last
// at sign, is shortened at its end, never below `shortest`: the text before the address and the
// address's first character, then "…". `kept`, the at sign with the domain and any text after
// it, stays whole while it fits beside `shortest`, and is shortened in its middle beyond. A line
// without the address is all lead; an address without an at sign gives way as its lead.
struct AddressLine {
  std::string lead;
  std::string kept;
  std::string shortest;
  bool operator==(const AddressLine&) const = default;
};
AddressLine addressLine(std::string_view text, std::string_view address);

enum class CapsuleKind { filled, outlined, on_image };
struct CapsuleLook {
  int font_weight;          // 600 semibold, 500 medium
  Rgba foreground;
  double padding;           // on the left and on the right
  std::optional<Rgba> fill;
  std::optional<Rgba> border;  // width 1, inside the edge
};
CapsuleLook capsuleLook(CapsuleKind kind, double height);
inline constexpr double kCapsulePressedOpacity = 0.7;
inline constexpr double kPressableScale = 0.98;
inline constexpr double kPressableOpacity = 0.82;

}  // namespace kv::ui
