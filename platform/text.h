#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::platform {

// Well-formed UTF-8 only: no overlong forms, surrogates, code points beyond U+10FFFF or cut
// sequences. The empty text is valid.
bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of one code point (unchecked: the caller passes one below 0x110000).
void appendUtf8(std::string& out, std::uint32_t code_point);

// The number of user-perceived characters (grapheme clusters) of a UTF-8 text: "e" with a
// combining accent is one, and so is a flag made of two regional indicators.
std::size_t graphemeCount(std::string_view text);

// The first `count` grapheme clusters of a UTF-8 text (all of it when shorter), so that a
// shortened name never ends inside an accented letter or an emoji.
std::string graphemePrefix(std::string_view text, std::size_t count);

}  // namespace kv::platform
