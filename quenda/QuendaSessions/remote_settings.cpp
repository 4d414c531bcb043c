/*
 * Serves session settings from the cached download under "app_quality", and decides when that
 * cache is stale. The cache is stale when it is empty, has no key, was stored for another app ID
 * or app version, or is older than its cache period. refreshIfStale checks staleness, then starts
 * a download whose result is stored with a key stamped at request time.
 */
#include "quenda/QuendaSessions/remote_settings.h"

#include <fmt/format.h>

#include "quenda/QuendaSessions/quenda_sessions_error.h"
#include "quenda/QuendaSessions/settings_values.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {
namespace {

void log(int level, const std::string& message) {
  QNDLoggerWrapper::logWithLevel(level, kQuendaSessionsService, kQuendaSessionsCode, message);
}

}  // namespace

RemoteSettings::RemoteSettings(std::shared_ptr<ApplicationInfoProtocol> appInfo,
                               std::shared_ptr<SettingsDownloadClient> downloader,
                               std::shared_ptr<SettingsCacheClient> cache)
    : appInfo_(std::move(appInfo)), downloader_(std::move(downloader)), cache_(std::move(cache)) {}

std::optional<bool> RemoteSettings::sessionsEnabled() const {
  // Each getter takes its own copy of the cache content, so a store between calls can make two
  // getters answer from different downloads.
  const nlohmann::json content = cache_->content();
  // Without an "app_quality" object the value is absent, so the next settings provider in line can
  // answer.
  return content.contains("app_quality") ? settingsBool(content["app_quality"], "sessions_enabled") : std::nullopt;
}

std::optional<double> RemoteSettings::sessionTimeout() const {
  const nlohmann::json content = cache_->content();
  return content.contains("app_quality") ? settingsNumber(content["app_quality"], "session_timeout_seconds")
                                         : std::nullopt;
}

std::optional<double> RemoteSettings::samplingRate() const {
  const nlohmann::json content = cache_->content();
  return content.contains("app_quality") ? settingsNumber(content["app_quality"], "sampling_rate") : std::nullopt;
}

double RemoteSettings::cacheDuration() const {
  // "cache_duration" sits at the top level of the document, not under "app_quality"; without it
  // the period is 3600 seconds.
  std::optional<double> duration = settingsNumber(cache_->content(), "cache_duration");
  if (!duration) return kDefaultCacheDurationSeconds;
  log(kVULLoggerLevelDebug, fmt::format("[Settings] Cache duration: {}", *duration));
  return *duration;
}

std::string RemoteSettings::appVersion() const {
  // For example, display version 1.2 and build 34 give "1.2 (34)", the form stored in and compared
  // with the cache key.
  return appInfo_->appDisplayVersion() + " (" + appInfo_->appBuildVersion() + ")";
}

bool RemoteSettings::isStale(Date now) {
  // Empty content also clears the key, so a later check does not compare against a key with no
  // data.
  if (cache_->content().empty()) {
    cache_->clear();
    return true;
  }
  std::optional<CacheKey> key = cache_->cacheKey();
  if (!key) {
    log(kVULLoggerLevelError, "[Settings] Could not load settings cache key");
    cache_->clear();
    return true;
  }
  if (key->velloranAppID == appInfo_->appID()) {
    // The age must exceed the period: created at 1000 with a period of 3600, the cache is fresh at
    // 4600 and stale at 4700. An expired cache is not cleared, so its values keep serving until a
    // new download is stored.
    if (now.since_reference - key->createdAt.since_reference > cacheDuration()) {
      log(kVULLoggerLevelDebug, "[Settings] Cache TTL expired");
      return true;
    }
    if (key->appVersion == appVersion()) return false;
    log(kVULLoggerLevelDebug, "[Settings] Cache expired because app version changed");
    return true;
  }
  log(kVULLoggerLevelDebug, "[Settings] Cache expired because Velloran App ID changed");
  // A different app ID clears the cache, because its settings belong to another app.
  cache_->clear();
  return true;
}

void RemoteSettings::refreshIfStale(Date now) {
  if (!isStale(now)) {
    log(kVULLoggerLevelDebug, "[Settings] Cache is not expired, no fetch will be made.");
    return;
  }
  // The download holds only a weak reference, so a pending download does not keep the cache alive;
  // if the cache is gone, the result is dropped.
  std::weak_ptr<SettingsCacheClient> cache = cache_;
  // The key takes the request time, so the cache period counts from when the download was asked
  // for.
  const CacheKey key{now, appInfo_->appID(), appVersion()};
  downloader_->download([cache, key](std::optional<nlohmann::json> document,
                                     std::optional<SettingsDownloaderError> error) {
    // A failed download is only logged, and the existing cache stays as it was.
    if (!document) {
      log(kVULLoggerLevelError, "[Settings] Fetching newest settings failed with error: " +
                                    (error ? error->description() : std::string("(none)")));
      return;
    }
    if (auto alive = cache.lock()) alive->store(*document, key);
  });
}

}  // namespace kv::quenda
