#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/date.h"
#include "quenda/core/unfair_lock.h"
#include "quenda/core/vul_user_defaults.h"

namespace kv::quenda {

// Which download a stored settings document came from.
struct CacheKey {
  Date createdAt;
  std::string velloranAppID;
  std::string appVersion;  // "<display version> (<build version>)"

  // {"createdAt": seconds since 2001, "velloranAppID": ..., "appVersion": ...}
  std::string encode() const;
  static std::optional<CacheKey> decode(const Bytes& data, std::string* error);
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Keeps the downloaded settings document and its key.
class SettingsCacheClient {
 public:
  virtual ~SettingsCacheClient() = default;
  // The document (an empty object when there is none).
  virtual nlohmann::json content() const = 0;
  virtual std::optional<CacheKey> cacheKey() const = 0;
  virtual void store(const nlohmann::json& content, const CacheKey& key) = 0;
  virtual void clear() = 0;
};

// In memory, backed by the standard user defaults ("quenda-sessions-settings" and
// "quenda-sessions-cache-key"), loaded once at creation.
class SettingsCache : public SettingsCacheClient {
 public:
  static constexpr const char* kSettingsKey = "quenda-sessions-settings";
  static constexpr const char* kCacheKeyKey = "quenda-sessions-cache-key";

  explicit SettingsCache(VULUserDefaults& defaults);

  nlohmann::json content() const override;
  std::optional<CacheKey> cacheKey() const override;
  void store(const nlohmann::json& content, const CacheKey& key) override;
  void clear() override;

 private:
  VULUserDefaults& diskCache_;
  UnfairLock<nlohmann::json> memoryCache_{nlohmann::json::object()};
  UnfairLock<std::optional<CacheKey>> memoryCacheKey_;
};

// The user-defaults form of a JSON document and back (nulls are left out).
platform::DefaultsValue defaultsValueFromJSON(const nlohmann::json& value);
nlohmann::json jsonFromDefaultsValue(const platform::DefaultsValue& value);

}  // namespace kv::quenda
