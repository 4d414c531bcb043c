#pragma once

// Every text the in-use overlay shows. The texts are the product's own and are compared
// exactly, so they live in one place; the views get them from here.

#include <string_view>

namespace kv::machine::in_use_texts {

// The figures line.
inline constexpr std::string_view kStatsSeparator = "  \u00B7  ";
inline constexpr std::string_view kTimes = " \u00D7 ";

// While a viewer uses the machine.
inline constexpr std::string_view kLockedTitle = "This Mac is locked away";
inline constexpr std::string_view kLockedBodyBefore = "Every window is on ";
inline constexpr std::string_view kLockedBodyAfter =
    ", and this screen, keyboard and trackpad stay off while it's used from there.";
// The same sentence while local input is not blocked: it must not claim that the keyboard
// and trackpad are off.
inline constexpr std::string_view kLockedBodyAfterInputOn = ".";
inline constexpr std::string_view kConnected = "Connected";

// The Escape hold.
inline constexpr std::string_view kEscapeKey = "esc";
inline constexpr std::string_view kEscapeTitle = "Hold esc to end Dynamic mode";
inline constexpr std::string_view kEscapeTitleHolding = "Keep holding\u2026";
inline constexpr std::string_view kEscapeDetail =
    "Your windows come back to this screen, and the keyboard and trackpad work again.";

// While the viewer is away and the dynamic display is held.
inline constexpr std::string_view kAwayTitleBefore = "Paused while ";
inline constexpr std::string_view kAwayTitleAfter = " is away";
inline constexpr std::string_view kAwayBodyBefore = "Every window stays on ";
inline constexpr std::string_view kAwayBodyAfter =
    "'s display, so it picks up right where it left off.\nEnd Dynamic mode to bring your windows back to this screen now.";
inline constexpr std::string_view kAwayEndsIn = "Ends on its own in ";
inline constexpr std::string_view kEndDynamicMode = "End Dynamic Mode";

}  // namespace kv::machine::in_use_texts
