/*
 * Keeps the downloaded settings JSON and its CacheKey in two lock-guarded memory slots and mirrors
 * both into the user defaults under kSettingsKey and kCacheKeyKey. The constructor reads the
 * defaults once. After that, content() and cacheKey() read only memory, while store() and clear()
 * change memory and disk together. The settings go to disk as a defaults value tree built by
 * defaultsValueFromJSON and come back through jsonFromDefaultsValue. The key goes to disk as the
 * bytes of its compact JSON text, and CacheKey::decode turns those bytes back into a key, checking
 * each field's type.
 */
#include "quenda/QuendaSessions/settings_cache.h"


#include <cmath>

#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {
namespace {

// Every error from this file goes out at error level under the sessions service and code. Here it
// is used only when the stored key cannot be restored.
void logError(const std::string& message) {
  QNDLoggerWrapper::logWithLevel(kVULLoggerLevelError, kQuendaSessionsService, kQuendaSessionsCode, message);
}

}  // namespace

std::string CacheKey::encode() const {
  // ordered_json keeps insertion order, so the text is always createdAt, velloranAppID, appVersion
  // in that order.
  nlohmann::ordered_json out;
  out["createdAt"] = createdAt.since_reference;
  out["velloranAppID"] = velloranAppID;
  out["appVersion"] = appVersion;
  // An indent of -1 gives compact text with no spaces. The replace handler writes invalid UTF-8 in
  // the ID or version as U+FFFD instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns nothing at the first check that fails and, when error is non-null, writes that check's
// reason there. Keys other than the three are ignored.
std::optional<CacheKey> CacheKey::decode(const Bytes& data, std::string* error) {
  const std::optional<nlohmann::json> text = platform::parseJsonText(data);
  auto fail = [error](const char* why) -> std::optional<CacheKey> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Text that does not parse, or that parses to an array or a scalar, is rejected before any field
  // is read.
  if (!text || !text->is_object()) return fail("The data is not a JSON object.");
  const nlohmann::json& parsed = *text;
  const auto created = parsed.find("createdAt");
  const auto app_id = parsed.find("velloranAppID");
  const auto version = parsed.find("appVersion");
  // Integers and floats are both accepted, so 750000000 and 750000000.5 both become a Date. The
  // value must be finite, because it becomes the Date's seconds.
  if (created == parsed.end() || !created->is_number() || !std::isfinite(created->get<double>())) {
    return fail("createdAt is missing or not a number.");
  }
  if (app_id == parsed.end() || !app_id->is_string()) return fail("velloranAppID is missing or not a string.");
  if (version == parsed.end() || !version->is_string()) return fail("appVersion is missing or not a string.");
  return CacheKey{Date{created->get<double>()}, app_id->get<std::string>(), version->get<std::string>()};
}

// Maps each JSON type onto the matching defaults variant alternative and recurses into arrays and
// objects.
platform::DefaultsValue defaultsValueFromJSON(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto unsigned_value = value.get<std::uint64_t>();
      // Unsigned values that fit in int64 stay integers. Larger ones become doubles, so
      // 18446744073709551615 turns into about 1.8446744073709552e19 and loses its exact value.
      if (unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsigned_value);
      return static_cast<double>(unsigned_value);
    }
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::array: {
      platform::DefaultsArray array;
      // Nulls are skipped rather than stored, so [1,null,2] becomes a two-element array.
      for (const auto& item : value)
        if (!item.is_null()) array.push_back(defaultsValueFromJSON(item));
      return array;
    }
    case nlohmann::json::value_t::object: {
      platform::DefaultsDictionary dictionary;
      for (const auto& [key, item] : value.items())
        if (!item.is_null()) dictionary.emplace(key, defaultsValueFromJSON(item));
      return dictionary;
    }
    default:
      // Covers null, binary and discarded values. A top-level null therefore becomes an empty
      // dictionary rather than nothing.
      return platform::DefaultsDictionary{};
  }
}

// Reverses defaultsValueFromJSON. Bytes, which that function never produces, become base64
// strings, and Dates become their seconds as a number.
nlohmann::json jsonFromDefaultsValue(const platform::DefaultsValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Bytes>) {
          return platform::base64Encode(v);
        } else if constexpr (std::is_same_v<V, Date>) {
          return v.since_reference;
        } else if constexpr (std::is_same_v<V, platform::DefaultsArray>) {
          nlohmann::json array = nlohmann::json::array();
          for (const auto& item : v) array.push_back(jsonFromDefaultsValue(item));
          return array;
        } else if constexpr (std::is_same_v<V, platform::DefaultsDictionary>) {
          nlohmann::json object = nlohmann::json::object();
          for (const auto& [key, item] : v) object[key] = jsonFromDefaultsValue(item);
          return object;
        } else {
          return v;
        }
      },
      static_cast<const platform::DefaultsValue::variant&>(value));
}

SettingsCache::SettingsCache(VULUserDefaults& defaults) : diskCache_(defaults) {
  // Only a dictionary is restored. Anything else stored under the key leaves memory as the initial
  // empty object.
  if (std::optional<platform::DefaultsDictionary> stored = diskCache_.dictionaryForKey(kSettingsKey)) {
    memoryCache_.withLock([&](nlohmann::json& cache) { cache = jsonFromDefaultsValue(*stored); });
  }
  std::optional<platform::DefaultsValue> key_data = diskCache_.objectForKey(kCacheKeyKey);
  if (!key_data) return;
  const Bytes* bytes = std::get_if<Bytes>(&*key_data);
  // The error text is preset because decode is not called when the stored value is not Bytes, and
  // the log must still give a reason.
  std::string error = "The stored cache key is not data.";
  std::optional<CacheKey> key = bytes ? CacheKey::decode(*bytes, &error) : std::nullopt;
  // A bad key is logged and left empty. The settings already loaded above stay in memory.
  if (!key) {
    logError("[Settings] Decoding CacheKey failed with error: " + error);
    return;
  }
  memoryCacheKey_.withLock([&](std::optional<CacheKey>& slot) { slot = key; });
}

nlohmann::json SettingsCache::content() const { return memoryCache_.value(); }

std::optional<CacheKey> SettingsCache::cacheKey() const { return memoryCacheKey_.value(); }

// Memory is updated before disk and the key last, each slot under its own lock.
void SettingsCache::store(const nlohmann::json& content, const CacheKey& key) {
  memoryCache_.withLock([&](nlohmann::json& cache) { cache = content; });
  diskCache_.setObject(kSettingsKey, defaultsValueFromJSON(content));
  const std::string encoded = key.encode();
  // The key is stored as Bytes of its encoded text, which is the only form the constructor's
  // get_if<Bytes> accepts.
  diskCache_.setObject(kCacheKeyKey, platform::DefaultsValue(bytesOf(encoded)));
  memoryCacheKey_.withLock([&](std::optional<CacheKey>& slot) { slot = key; });
}

void SettingsCache::clear() {
  // Memory goes back to an empty object, not null, so content() keeps returning an object after
  // clearing.
  memoryCache_.withLock([](nlohmann::json& cache) { cache = nlohmann::json::object(); });
  memoryCacheKey_.withLock([](std::optional<CacheKey>& slot) { slot.reset(); });
  diskCache_.removeObjectForKey(kSettingsKey);
  diskCache_.removeObjectForKey(kCacheKeyKey);
}

}  // namespace kv::quenda
