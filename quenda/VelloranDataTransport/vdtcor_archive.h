#pragma once

// The transport's keyed archives: a compact JSON object that names its class under "$class"
// and keeps each field under its archive key (byte buffers as Base64, dates as seconds since
// 2001, integers exact). Readers check every type and refuse anything else.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

inline constexpr const char* kVDTCORArchiveClassKey = "$class";
inline constexpr const char* kVDTCORArchiveErrorDomain = "VDTCORArchive";
// Nothing larger is read back: the whole store is never larger than this.
inline constexpr std::uint64_t kVDTCORMaxArchiveFileSize = 20000000;

// The archive bytes of `archive`; when `path` is not empty they are also written there
// (atomically, creating the parent directory). Nothing, with `error`, when writing fails.
std::optional<Bytes> VDTCOREncodeArchive(const nlohmann::ordered_json& archive, const std::filesystem::path& path,
                                         QNDError* error);
// The archived object of class `class_name`, or nothing with `error`.
std::optional<nlohmann::json> VDTCORDecodeArchive(const std::string& class_name, const Bytes& bytes, QNDError* error);
std::optional<nlohmann::json> VDTCORDecodeArchiveAtPath(const std::string& class_name,
                                                        const std::filesystem::path& path, QNDError* error);
// Writes `data` atomically after creating the parent directory.
bool VDTCORWriteDataToFile(const Bytes& data, const std::filesystem::path& path, QNDError* error);
// A whole file of at most kVDTCORMaxArchiveFileSize bytes.
std::optional<Bytes> VDTCORReadFile(const std::filesystem::path& path, QNDError* error);

// Typed readers over an archive object: nothing when the key is absent; `ok` becomes false when
// it is present with another type.
namespace archive {
std::optional<std::string> string(const nlohmann::json& object, const char* key, bool& ok);
std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key, bool& ok);
std::optional<double> number(const nlohmann::json& object, const char* key, bool& ok);
std::optional<Bytes> bytes(const nlohmann::json& object, const char* key, bool& ok);
const nlohmann::json* object(const nlohmann::json& object, const char* key, bool& ok);
}  // namespace archive

}  // namespace kv::quenda
