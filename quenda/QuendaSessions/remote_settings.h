#pragma once

#include <memory>

#include "quenda/QuendaSessions/application_info.h"
#include "quenda/QuendaSessions/settings_cache.h"
#include "quenda/QuendaSessions/settings_downloader.h"
#include "quenda/QuendaSessions/settings_protocol.h"

namespace kv::quenda {

// The settings last downloaded (kept by the cache), downloaded again when the stored copy is
// missing, older than its cache period, or from another app ID or application version.
class RemoteSettings : public SettingsProvider {
 public:
  static constexpr double kDefaultCacheDurationSeconds = 3600;

  RemoteSettings(std::shared_ptr<ApplicationInfoProtocol> appInfo, std::shared_ptr<SettingsDownloadClient> downloader,
                 std::shared_ptr<SettingsCacheClient> cache);

  std::optional<bool> sessionsEnabled() const override;
  std::optional<double> sessionTimeout() const override;
  std::optional<double> samplingRate() const override;

  double cacheDuration() const;
  bool isStale(Date now);
  // Starts a download when stale; returns once the download's request is under way (or failed).
  void refreshIfStale(Date now);

 private:
  std::string appVersion() const;

  std::shared_ptr<ApplicationInfoProtocol> appInfo_;
  std::shared_ptr<SettingsDownloadClient> downloader_;
  std::shared_ptr<SettingsCacheClient> cache_;
};

}  // namespace kv::quenda
