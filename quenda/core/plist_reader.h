#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"

namespace kv::quenda {

// Property lists (XML or binary "bplist00") as JSON values: dictionaries become objects, arrays
// arrays, strings strings, booleans booleans, integers and reals numbers, dates numbers of
// seconds since 2001-01-01, data base64 text and keyed-archive references {"CF$UID": n}.
//
// The files come from disk and the keychain, so any bytes must be safe to hand over: nothing for
// bytes that are not a property list, nest deeper than kMaxPlistDepth, reach too many values, or
// hold a non-finite real. XML documents never make the parser fetch anything.
inline constexpr int kMaxPlistDepth = 64;
std::optional<nlohmann::json> parsePropertyList(const Bytes& bytes);
// Nothing also when the file cannot be read: read only as a regular file (no link followed) of
// at most kMaxPlistFileSize bytes; anything else there is logged.
inline constexpr std::size_t kMaxPlistFileSize = 1024 * 1024;
std::optional<nlohmann::json> readPropertyListFile(const std::filesystem::path& path);

// An XML property list of `value` (objects, arrays, strings, booleans, integers, reals).
Bytes writeXMLPropertyList(const nlohmann::json& value);

}  // namespace kv::quenda
