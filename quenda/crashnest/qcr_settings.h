#pragma once

// The crash reporter's server-side settings: downloaded at most once per run, cached on disk
// (settings.json as the server sent it, beside cache-key.json), and read through accessors that
// answer a default whenever the document, its section or the key is missing.
//
// - QCRApplicationIdentifierModel: the identity of the running build. Its build instance is
//   the SHA-1 of the image UUIDs by architecture name (qcr_macho.h); the running program is
//   ELF, whose one architecture's UUID comes from its build ID (qcr_elf.h). ELF records no
//   minimum or built SDK: those stay 0.0.0.
// - QCRSettings: the parsed document, the cache-key check and one accessor per setting.
// - QCRSettingsManager and QCRDownloadAndSaveSettingsOperation: the settings URL, the request
//   and the download that replaces both cached files.
//
// The cache key is {"created_at": seconds on the reference-date clock, "velloran_app_id",
// "build_instance_id", "app_version"}; a cache is valid while created_at + cache_duration is
// not less than now, and the build instance and app version match. An app ID change deletes
// both files.
//
// The on-demand rate, back-off base and step duration divide and exponentiate: a value that
// is not a finite positive number answers its default.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/executor.h"
#include "quenda/crashnest/qcr_macho.h"
#include "quenda/crashnest/qcr_network_client.h"

namespace kv::quenda {

class QCRFileManager;
class QCRInstallIdentifierModel;

class QCRApplicationIdentifierModel {
 public:
  // From the running executable's file; nothing when it cannot be read.
  static std::shared_ptr<QCRApplicationIdentifierModel> create();
  explicit QCRApplicationIdentifierModel(std::map<std::string, std::string> architecture_uuid_map);

  const std::map<std::string, std::string>& architectureUUIDMap() const { return architecture_uuid_map_; }
  const std::string& buildInstanceID() const { return build_instance_id_; }
  const QCRMachOVersion& builtSDK() const { return built_sdk_; }
  const QCRMachOVersion& minimumSDK() const { return minimum_sdk_; }

  std::string bundleID() const;
  std::optional<std::string> displayName() const;
  std::string platform() const;
  std::optional<std::string> buildVersion() const;
  std::optional<std::string> displayVersion() const;
  // "<display version> (<build version>)", a missing one reading "(null)".
  std::string synthesizedVersion() const;
  int installSource() const;
  std::string builtSDKString() const;
  std::string minimumSDKString() const;

 private:
  std::map<std::string, std::string> architecture_uuid_map_;
  std::string build_instance_id_;
  QCRMachOVersion built_sdk_;
  QCRMachOVersion minimum_sdk_;
};

class QCRSettings {
 public:
  // `deletion_queue` runs the file removals of deleteCachedSettings (null: a background queue).
  QCRSettings(const QCRFileManager& file_manager, std::shared_ptr<QCRApplicationIdentifierModel> app_id_model,
              const nlohmann::json& app_info, platform::Executor* deletion_queue = nullptr);

  void reloadFromCacheWithVelloranAppID(const std::string& velloran_app_id, double current_timestamp);
  void cacheSettingsWithVelloranAppID(const std::string& velloran_app_id, double current_timestamp);
  // The cache key when the file holds a JSON object.
  std::optional<nlohmann::json> loadCacheKey() const;
  void deleteCachedSettings();
  bool isCacheExpired() const;
  bool isCacheKeyExpired() const;
  bool machExceptionDefaultBehavior() const { return mach_exception_default_behavior_; }

  std::optional<nlohmann::json> settingsDictionary() const;
  std::optional<nlohmann::json> appSettings() const { return section("app"); }
  std::optional<nlohmann::json> sessionSettings() const { return section("session"); }
  std::optional<nlohmann::json> featuresSettings() const { return section("features"); }
  std::optional<nlohmann::json> loomworkSettings() const { return section("loomwork"); }

  std::uint32_t cacheDurationSeconds() const;
  bool collectReportsEnabled() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const { return errorReportingEnabled(); }
  bool metricKitCollectionEnabled() const;
  std::uint32_t logBufferSize() const;
  std::uint32_t errorLogBufferSize() const { return logBufferSize(); }
  std::uint32_t maxCustomExceptions() const;
  std::uint32_t maxCustomKeys() const;
  double onDemandUploadRate() const;
  double onDemandBackoffBase() const;
  std::uint32_t onDemandBackoffStepDuration() const;
  bool onDemandThreadSuspensionEnabled() const;

 private:
  std::optional<nlohmann::json> section(const char* name) const;
  // The value at "key" of the top level (no section) or of a section; nothing when missing.
  std::optional<nlohmann::json> value(const char* section_name, const char* key) const;
  std::optional<double> positiveFinite(const char* key) const;

  std::string settings_file_path_;
  std::string cache_key_path_;
  const QCRFileManager& file_manager_;
  std::shared_ptr<QCRApplicationIdentifierModel> app_id_model_;
  platform::Executor* deletion_queue_;
  bool mach_exception_default_behavior_ = false;
  mutable std::recursive_mutex lock_;
  std::optional<nlohmann::json> settings_dictionary_;
  bool is_cache_key_expired_ = false;
};

// Where the settings service is: "https://" + host, the host possibly with a path prefix.
struct QCRSettingsEndpoint {
  static constexpr const char* kDefaultHost = "settings.crashnest.velloran.com";
  std::string host = kDefaultHost;
  // Certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  // KV_CRASHNEST_SETTINGS_HOST, and the reporting core's CA file.
  static QCRSettingsEndpoint fromEnvironment();
};

class QCRSettingsManager;

class QCRDownloadAndSaveSettingsOperation : public QCRNetworkOperation {
 public:
  QCRDownloadAndSaveSettingsOperation(std::string velloran_app_id, std::weak_ptr<QCRSettingsManager> delegate,
                                      std::string settings_url, std::string settings_directory_path,
                                      std::string settings_file_path,
                                      std::shared_ptr<QCRInstallIdentifierModel> install_id_model,
                                      std::weak_ptr<QCRLMWNetworkClient> network_client,
                                      std::shared_ptr<QCRDataCollectionToken> token);

  // The default request, then GET, "Accept", the install identifier and the host's facts.
  QCRURLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const std::string& url) const override;
  void main() override;
  std::optional<QNDError> error() const;

 private:
  void finishDownload(const std::optional<std::string>& file, const std::optional<QNDError>& error);

  std::weak_ptr<QCRSettingsManager> delegate_;
  std::string settings_url_;
  std::string settings_directory_path_;
  std::string settings_file_path_;
  std::shared_ptr<QCRInstallIdentifierModel> install_id_model_;
  std::weak_ptr<QCRLMWNetworkClient> network_client_;
  mutable std::mutex error_mutex_;
  std::optional<QNDError> error_;
};

class QCRSettingsManager : public std::enable_shared_from_this<QCRSettingsManager> {
 public:
  struct Options {
    QCRSettingsEndpoint endpoint = QCRSettingsEndpoint::fromEnvironment();
    // Retry scheduling and jitter of the network client (tests give their own).
    QCRLMWNetworkClient::Scheduler scheduler;
    std::function<double()> jitter;
    // Seconds on the reference-date clock; empty: the system clock.
    std::function<double()> now;
  };

  QCRSettingsManager(std::shared_ptr<QCRApplicationIdentifierModel> app_id_model,
                     std::shared_ptr<QCRInstallIdentifierModel> install_id_model, std::shared_ptr<QCRSettings> settings,
                     const QCRFileManager& file_manager, std::string velloran_app_id, Options options);

  // Starts the download with this app ID; the operation, to wait on when needed.
  std::shared_ptr<QCRDownloadAndSaveSettingsOperation> beginSettingsWithVelloranAppId(
      const std::string& velloran_app_id, const std::shared_ptr<QCRDataCollectionToken>& token);
  std::shared_ptr<QCRDownloadAndSaveSettingsOperation> beginSettingsDownload(
      const std::shared_ptr<QCRDataCollectionToken>& token);
  void operationDidDownloadAndSaveSettingsWithError(const std::optional<QNDError>& error);
  void finishNetworkingSession();
  std::string settingsURL() const;
  const std::map<std::string, std::string>& kitVersionsByKitBundleIdentifier() const { return kit_versions_; }

 private:
  std::shared_ptr<QCRApplicationIdentifierModel> app_id_model_;
  std::shared_ptr<QCRInstallIdentifierModel> install_id_model_;
  std::shared_ptr<QCRSettings> settings_;
  const QCRFileManager& file_manager_;
  std::string velloran_app_id_;
  std::map<std::string, std::string> kit_versions_;
  Options options_;
  std::shared_ptr<QCRLMWNetworkClient> network_client_;
};

// Seconds since 2001-01-01 00:00:00 UTC, now.
double QCRReferenceDateNow();

}  // namespace kv::quenda
