/*
 * Keeps user defaults as an in-memory dictionary, loaded once from a JSON file and written back
 * whole through the atomic replace after each real change. Each value kind maps to JSON, with
 * one-key '$'-tagged objects for bytes, dates, non-finite doubles and dictionaries that would look
 * tagged. Decoding reverses this and rejects the whole file on any shape it does not know. A file
 * that exists but cannot be read or decoded marks the object damaged, and the first write moves it
 * aside first.
 */
#include "platform/defaults_file.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/json_text.h"
#include "platform/own_directory.h"
#include "platform/user_directories.h"

namespace kv::platform {
namespace {

using Json = nlohmann::json;

// Tags of the values JSON has no form for. A dictionary that would look like a tagged value
// (one key, starting with '$') is itself wrapped, so no stored dictionary is misread.
constexpr const char* kDataTag = "$data";
constexpr const char* kDateTag = "$date";
constexpr const char* kDoubleTag = "$double";
constexpr const char* kDictionaryTag = "$dictionary";

// Temporary files in the folder older than this count as left by a dead writer and are deleted at
// load.
constexpr std::chrono::seconds kAbandonedTempAge{3600};

// JSON has no form for non-finite numbers, so they are written as the strings "nan", "inf" and
// "-inf"; finite ones stay numbers.
Json encodeNumber(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  return number;
}

// Accepts a JSON number or exactly one of the three strings encodeNumber writes. Any other string
// or type gives nothing, which fails the value that holds it.
std::optional<double> decodeNumber(const Json& json) {
  if (json.is_number()) return json.get<double>();
  if (!json.is_string()) return std::nullopt;
  const auto& text = json.get_ref<const std::string&>();
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

Json encodeValue(const DefaultsValue& value);

Json encodeDictionary(const DefaultsDictionary& dictionary) {
  Json object = Json::object();
  for (const auto& [key, entry] : dictionary) object[key] = encodeValue(entry);
  return object;
}

Json encodeValue(const DefaultsValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        // These map one to one onto JSON types. An int64 stays a JSON integer and decodes back as
        // int64, so 3 and 3.0 stay apart.
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          // A finite double is a plain number. Only NaN and the infinities are wrapped: infinity
          // becomes {"$double": "inf"}.
          if (std::isfinite(v)) return v;
          return Json{{kDoubleTag, encodeNumber(v)}};
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes become base64 text under $data, since a JSON string cannot carry arbitrary
          // bytes.
          return Json{{kDataTag, base64Encode(v)}};
        } else if constexpr (std::is_same_v<T, Date>) {
          // Dates keep their seconds since the 2001 reference under $date, so they never decode as
          // a plain double.
          return Json{{kDateTag, encodeNumber(v.since_reference)}};
        } else if constexpr (std::is_same_v<T, DefaultsArray>) {
          Json array = Json::array();
          for (const auto& entry : v) array.push_back(encodeValue(entry));
          return array;
        } else {
          Json object = encodeDictionary(v);
          // A one-key dictionary whose key starts with '$' would read back as a tag, so {"$x": 1}
          // is stored as {"$dictionary": {"$x": 1}}.
          if (v.size() == 1 && v.begin()->first.starts_with('$')) return Json{{kDictionaryTag, std::move(object)}};
          return object;
        }
      },
      static_cast<const DefaultsValue::variant&>(value));
}

std::optional<DefaultsValue> decodeValue(const Json& json, int depth);

// Any entry that fails to decode fails the whole dictionary, so a partly understood file is never
// loaded.
std::optional<DefaultsDictionary> decodeDictionary(const Json& json, int depth) {
  if (!json.is_object()) return std::nullopt;
  DefaultsDictionary dictionary;
  for (const auto& [key, entry] : json.items()) {
    auto value = decodeValue(entry, depth + 1);
    if (!value) return std::nullopt;
    dictionary.emplace(key, std::move(*value));
  }
  return dictionary;
}

std::optional<DefaultsValue> decodeTagged(const std::string& tag, const Json& payload, int depth) {
  if (tag == kDataTag) {
    if (!payload.is_string()) return std::nullopt;
    auto bytes = base64Decode(payload.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return DefaultsValue(std::move(*bytes));
  }
  if (tag == kDateTag) {
    auto seconds = decodeNumber(payload);
    if (!seconds) return std::nullopt;
    return DefaultsValue(Date{*seconds});
  }
  if (tag == kDoubleTag) {
    // The payload must be a string, because the encoder never tags a finite double.
    if (!payload.is_string()) return std::nullopt;  // finite doubles are plain numbers
    auto number = decodeNumber(payload);
    if (!number) return std::nullopt;
    return DefaultsValue(*number);
  }
  if (tag == kDictionaryTag) {
    // The payload is decoded as a plain dictionary, so its own one '$' key is not taken as a tag
    // again.
    auto dictionary = decodeDictionary(payload, depth);
    if (!dictionary) return std::nullopt;
    return DefaultsValue(std::move(*dictionary));
  }
  return std::nullopt;
}

std::optional<DefaultsValue> decodeValue(const Json& json, int depth) {
  if (depth > kMaxJsonDepth) return std::nullopt;  // bounds recursion on a hostile file
  switch (json.type()) {
    case Json::value_t::string:
      return DefaultsValue(json.get<std::string>());
    case Json::value_t::boolean:
      return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer:
      return DefaultsValue(json.get<std::int64_t>());
    // Values up to INT64_MAX become int64. Larger ones, such as 2^63, become a double and may lose
    // precision.
    case Json::value_t::number_unsigned: {
      // Only a hand-edited file holds integers above the int64 range; keep them as numbers.
      const auto number = json.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return DefaultsValue(static_cast<std::int64_t>(number));
      }
      return DefaultsValue(static_cast<double>(number));
    }
    case Json::value_t::number_float:
      return DefaultsValue(json.get<double>());
    case Json::value_t::array: {
      DefaultsArray array;
      array.reserve(json.size());
      for (const auto& entry : json) {
        auto value = decodeValue(entry, depth + 1);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return DefaultsValue(std::move(array));
    }
    case Json::value_t::object: {
      if (json.size() == 1 && json.begin().key().starts_with('$')) {
        return decodeTagged(json.begin().key(), json.begin().value(), depth + 1);
      }
      auto dictionary = decodeDictionary(json, depth);
      if (!dictionary) return std::nullopt;
      return DefaultsValue(std::move(*dictionary));
    }
    default:  // null, binary, discarded
      return std::nullopt;
  }
}

}  // namespace

std::string encodeDefaultsFile(const DefaultsDictionary& values) {
  return encodeDictionary(values).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<DefaultsDictionary> decodeDefaultsFile(std::string_view text) {
  const std::optional<Json> json = parseJsonText(text);
  if (!json) return std::nullopt;
  return decodeDictionary(*json, 0);
}

DefaultsFile::DefaultsFile(std::filesystem::path file) : file_(std::move(file)) {
  // The folder is a top folder: a link the person put there (a dotfiles folder) is followed.
  const OwnDirectory folder = OwnDirectory::openLast(file_.parent_path());
  removeAbandonedTempFiles(folder, kAbandonedTempAge);
  // When the folder cannot be opened, its error is used as the read's error, so both cases take
  // the damaged path below.
  FileContents contents = folder ? readRegularFileNoFollowAt(folder.fd(), file_.filename().c_str(), kMaxStoredFileSize)
                                 : FileContents{folder.error(), {}};
  // A missing file is a normal first launch: the defaults start empty and are not marked damaged.
  if (contents.error == ENOENT) return;
  std::optional<DefaultsDictionary> decoded;
  if (!contents.error) decoded = decodeDefaultsFile(contents.bytes);
  if (decoded) {
    values_ = std::move(*decoded);
    return;
  }
  // Covers both a read error (a link, not a regular file, too large) and bytes that do not decode.
  damaged_ = true;
  std::fprintf(stderr, "kestrelvane: cannot use the defaults in %s (%s); starting from empty defaults\n",
               file_.c_str(), contents.error ? fileErrorText(contents.error) : "not a defaults file");
}

std::optional<DefaultsValue> DefaultsFile::value(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void DefaultsFile::set(const std::string& key, DefaultsValue value) {
  auto found = values_.find(key);
  // Storing a value equal to the current one does nothing: no write and no notification.
  if (found != values_.end() && isSameDefaultsValue(found->second, value)) return;
  // The key is copied first: it may be a reference into the entry being replaced.
  const std::string changed = key;
  values_.insert_or_assign(changed, std::move(value));
  persist();
  // Observers hear of the change only after the write has been tried, whether it succeeded or not.
  observers_.notify(changed);
}

void DefaultsFile::remove(const std::string& key) {
  const std::string changed = key;
  if (values_.erase(changed) == 0) return;
  persist();
  observers_.notify(changed);
}

int DefaultsFile::addObserver(Observer observer) { return observers_.add(std::move(observer)); }

void DefaultsFile::removeObserver(int token) { observers_.remove(token); }

void DefaultsFile::persist() {
  const OwnDirectory folder = OwnDirectory::makeLast(file_.parent_path());
  if (!folder) {
    last_write_error_ = folder.error();
    return;
  }
  const std::string name = file_.filename().string();
  // Only the first write after a damaged load sets the old file aside. ENOENT means nothing stands
  // there any more, so the new file is simply written.
  if (damaged_) {
    if (const int error = setAsideAt(folder.fd(), name); error != 0 && error != ENOENT) {
      // Rather keep failing to save than destroy the only copy of the old settings.
      last_write_error_ = error;
      return;
    }
    // Cleared once the old file is aside, so later writes replace the new file directly and
    // loadedDamagedFile() turns false.
    damaged_ = false;
  }
  last_write_error_ = replaceFileAtomicallyAt(folder.fd(), name, encodeDefaultsFile(values_), 0600);
  if (last_write_error_) {
    std::fprintf(stderr, "kestrelvane: cannot save the defaults to %s: %s\n", file_.c_str(),
                 std::strerror(last_write_error_));
  }
}

std::filesystem::path defaultDefaultsFile(const char* config_dir_override, const char* xdg_config_home,
                                          const std::filesystem::path& home) {
  // A non-empty override is used as is, with no kestrelvane folder beneath it; an empty one is
  // ignored.
  if (config_dir_override && *config_dir_override) return std::filesystem::path(config_dir_override) / "defaults.json";
  const auto config_home = xdgBaseDirectory(xdg_config_home, home, ".config");
  if (config_home.empty()) return {};
  return config_home / "kestrelvane" / "defaults.json";
}

Defaults& standardDefaults() {
  // A function-local static, so it is built, and the file read, on the first call only.
  static DefaultsFile defaults(
      defaultDefaultsFile(std::getenv("KESTRELVANE_CONFIG_DIR"), std::getenv("XDG_CONFIG_HOME"), homeDirectory()));
  return defaults;
}

}  // namespace kv::platform
