#pragma once

// The address rule of the e-mail code sign-in.

#include <optional>
#include <string>
#include <string_view>

namespace kv::backend {

// White space and line breaks trimmed from both ends, then ASCII letters lower-cased.
std::string normalizedEmailAddress(std::string_view input);

// At most 254 characters, and the whole text is: one or more characters that are neither white
// space nor "@", an "@", one or more such characters, a dot, one or more such characters.
bool isValidEmailAddress(std::string_view address);

}  // namespace kv::backend
