#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::backend {

// The first `count` user-perceived characters (grapheme clusters) of a UTF-8 text, so that a
// shortened name never ends inside an accented letter or an emoji.
std::string graphemePrefix(std::string_view text, std::size_t count);

}  // namespace kv::backend
