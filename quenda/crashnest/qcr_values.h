#pragma once

// Reading loosely typed values (Info dictionary entries, downloaded settings) the way the
// crash reporter's readers expect: numbers and Booleans as themselves, text by its leading
// number or its leading Boolean word.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::quenda {

// Text as a Boolean: after leading blanks and an optional sign and zeros, true when it starts
// with "Y", "y", "T", "t" or a digit 1 to 9; false otherwise (also for empty text).
bool QCRBoolFromText(std::string_view text);
// Text by its leading decimal number ("12.5s" reads 12.5); 0 when it has none.
double QCRDoubleFromText(std::string_view text);

// A Boolean, a number (non-zero is true) or text (QCRBoolFromText); nothing for anything else.
std::optional<bool> QCRBoolValue(const nlohmann::json& value);
// A number, a Boolean (1 or 0) or text (QCRDoubleFromText); nothing for anything else.
std::optional<double> QCRDoubleValue(const nlohmann::json& value);
// QCRDoubleValue converted to an unsigned 32-bit number: negative numbers wrap as a C cast of
// the integer part would; values out of range or not finite read 0.
std::optional<std::uint32_t> QCRUInt32Value(const nlohmann::json& value);

}  // namespace kv::quenda
