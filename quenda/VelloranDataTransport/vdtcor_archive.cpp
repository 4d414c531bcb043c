/*
 * Turns JSON archive objects into bytes and files and reads them back. Encoding dumps compact JSON
 * and, given a path, writes it atomically through VDTCORWriteDataToFile. Decoding goes
 * VDTCORDecodeArchiveAtPath → VDTCORReadFile → VDTCORDecodeArchive, which accepts only an object
 * whose "$class" string equals the expected class name. Every failure returns nothing and passes a
 * QNDError in the archive domain through QNDSetError. The archive readers are meant to be called
 * one after another on a flag the caller sets to true; each can only clear it, so a single check
 * afterwards covers them all.
 */
#include "quenda/VelloranDataTransport/vdtcor_archive.h"


#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/VelloranDataTransport/vdtcor_console_logger.h"

namespace kv::quenda {
namespace {

// Appends the system text for the errno-style code, e.g. "writing /x/y: Permission denied", and
// keeps the code as the error code.
QNDError fileError(int code, const std::string& what) {
  QNDError error(kVDTCORArchiveErrorDomain, code);
  error.user_info[kQNDLocalizedDescriptionKey] = what + ": " + std::strerror(code);
  return error;
}

// Format errors carry no system code, so they all use -1.
QNDError formatError(const std::string& what) {
  QNDError error(kVDTCORArchiveErrorDomain, -1);
  error.user_info[kQNDLocalizedDescriptionKey] = what;
  return error;
}

}  // namespace

bool VDTCORWriteDataToFile(const Bytes& data, const std::filesystem::path& path, QNDError* error) {
  std::error_code ec;
  // The result of creating the directory is not consulted; only the return code of the atomic
  // replace decides success.
  std::filesystem::create_directories(path.parent_path(), ec);
  const int code = platform::replaceFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0600);
  if (code != 0) {
    VDTCORLogDebug("Attempt to write archive failed: path:{} error:{}", path.string(), std::strerror(code));
    QNDSetError(error, fileError(code, "writing " + path.string()));
    return false;
  }
  VDTCORLogDebug("Writing archive succeeded: {}", path.string());
  return true;
}

std::optional<Bytes> VDTCOREncodeArchive(const nlohmann::ordered_json& archive, const std::filesystem::path& path,
                                         QNDError* error) {
  // An empty path means encode only: no directory is made and nothing is written.
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      VDTCORLogDebug("Attempt to create directory failed: path:{} error:{}", path.parent_path().string(), ec.message());
      QNDSetError(error, fileError(ec.value(), "creating " + path.parent_path().string()));
      return std::nullopt;
    }
  }
  std::string text;
  try {
    // The strict handler makes the dump throw on strings that are not valid UTF-8 rather than
    // replace them, so bad input becomes an error here.
    text = archive.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    VDTCORLogDebug("Encoding an object failed: {}", e.what());
    QNDSetError(error, formatError(std::string("Encoding an object failed: ") + e.what()));
    return std::nullopt;
  }
  Bytes bytes = bytesOf(text);
  if (!path.empty() && !VDTCORWriteDataToFile(bytes, path, error)) return std::nullopt;
  return bytes;
}

std::optional<nlohmann::json> VDTCORDecodeArchive(const std::string& class_name, const Bytes& bytes, QNDError* error) {
  std::optional<nlohmann::json> parsed = platform::parseJsonText(bytes);
  if (!parsed || !parsed->is_object()) {
    QNDSetError(error, formatError("The data is not an archive."));
    return std::nullopt;
  }
  const auto found = parsed->find(kVDTCORArchiveClassKey);
  // A missing "$class", one that is not a string, or one naming another class are all rejected
  // alike. On success the whole object, "$class" included, is returned.
  if (found == parsed->end() || !found->is_string() || found->get<std::string>() != class_name) {
    QNDSetError(error, formatError("The archive does not hold a " + class_name + "."));
    return std::nullopt;
  }
  return parsed;
}

std::optional<Bytes> VDTCORReadFile(const std::filesystem::path& path, QNDError* error) {
  const platform::FileContents contents = platform::readRegularFileNoFollow(path, kVDTCORMaxArchiveFileSize);
  // A directory, or a file above kVDTCORMaxArchiveFileSize, is reported as a format error with
  // code -1 rather than as the system code.
  if (contents.error == EISDIR || contents.error == EFBIG) {
    QNDSetError(error, formatError("Not a readable archive file: " + path.string()));
    return std::nullopt;
  }
  if (contents.error != 0) {
    QNDSetError(error, fileError(contents.error, "reading " + path.string()));
    return std::nullopt;
  }
  return bytesOf(contents.bytes);
}

std::optional<nlohmann::json> VDTCORDecodeArchiveAtPath(const std::string& class_name,
                                                        const std::filesystem::path& path, QNDError* error) {
  std::optional<Bytes> data = VDTCORReadFile(path, error);
  if (!data) return std::nullopt;
  return VDTCORDecodeArchive(class_name, *data, error);
}

namespace archive {

std::optional<std::string> string(const nlohmann::json& object, const char* key, bool& ok) {
  const auto found = object.find(key);
  // A JSON null counts as absent: nothing is returned and `ok` is left untouched.
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key, bool& ok) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  // Unsigned JSON numbers above INT64_MAX, e.g. 9223372036854775808, cannot be held and clear
  // `ok`.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      ok = false;
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  // Floating values such as 1.5 are not integers and clear `ok`.
  if (!found->is_number_integer()) {
    ok = false;
    return std::nullopt;
  }
  return found->get<std::int64_t>();
}

std::optional<double> number(const nlohmann::json& object, const char* key, bool& ok) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  // Integers are accepted too and converted to double.
  if (!found->is_number()) {
    ok = false;
    return std::nullopt;
  }
  return found->get<double>();
}

std::optional<Bytes> bytes(const nlohmann::json& object, const char* key, bool& ok) {
  std::optional<std::string> text = string(object, key, ok);
  if (!text) return std::nullopt;
  std::optional<Bytes> decoded = platform::base64Decode(*text);
  // Text that is not valid Base64 clears `ok`, and nothing is returned.
  if (!decoded) ok = false;
  return decoded;
}

const nlohmann::json* object(const nlohmann::json& object, const char* key, bool& ok) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  if (!found->is_object()) {
    ok = false;
    return nullptr;
  }
  // Points into `object`, so the pointer is valid only while that JSON value lives and is
  // unchanged.
  return &*found;
}

}  // namespace archive
}  // namespace kv::quenda
