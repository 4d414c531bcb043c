#pragma once

#include <cstdint>
#include <optional>

namespace kv::machine {

// The X keysym of the key at a virtual key code's place on a US keyboard; X then finds the key
// in the current layout. Keys that PC keyboards have where Apple's extended keyboards put
// F13, F14, F15 and Help (Print Screen, Scroll Lock, Pause, Insert) map to those. Nothing for
// codes without a counterpart (fn, the JIS input-mode keys).
std::optional<unsigned long> keysymForKeyCode(std::uint16_t key_code);

// Which modifier a modifier key's code stands for, as an event flag bit; 0 for other keys.
std::uint64_t modifierFlagOfKey(std::uint16_t key_code);

// The keysym that types a Unicode character: Latin-1 characters are their own keysyms, the
// rest live at 0x01000000 + code point. Line breaks and tabs are Return and Tab. Nothing for
// other control characters and for surrogates.
std::optional<unsigned long> keysymForCharacter(char32_t character);

}  // namespace kv::machine
