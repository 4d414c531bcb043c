#pragma once

#include <array>
#include <cstdint>

namespace kv::machine {

// Key-dependent event flags added to every key event: the secondary-function flag for
// function, help, home, end, page and forward-delete keys, the numeric-pad flag for keypad
// keys, both for the arrow keys, nothing for the rest.
std::uint64_t keyFlags(std::uint16_t key_code);

// A modifier of a command shortcut, with its key code and flag bit.
struct ShortcutModifier {
  std::uint16_t key_code;
  std::uint64_t flag;
};

namespace shortcut_modifier {
constexpr ShortcutModifier command{55, 0x100000};
constexpr ShortcutModifier control{59, 0x40000};
constexpr ShortcutModifier shift{56, 0x20000};
constexpr ShortcutModifier option{58, 0x80000};
}  // namespace shortcut_modifier

// Virtual key codes this module names.
namespace key_code {
constexpr std::uint16_t l = 37;
constexpr std::uint16_t tab = 48;
constexpr std::uint16_t space = 49;
constexpr std::uint16_t f2 = 120;
constexpr std::uint16_t f13 = 105;  // where PC keyboards have Print Screen
constexpr std::uint16_t left_arrow = 123;
constexpr std::uint16_t right_arrow = 124;
constexpr std::uint16_t down_arrow = 125;
constexpr std::uint16_t up_arrow = 126;
}  // namespace key_code

}  // namespace kv::machine
