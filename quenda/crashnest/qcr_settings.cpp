/*
 * Provides the crash reporter's build identity and its downloaded settings.
 * QCRApplicationIdentifierModel derives a build instance ID from the executable's ELF UUID.
 * QCRSettings holds the settings JSON together with a cache key file, and decides whether the
 * cached copy still applies. QCRSettingsManager builds the settings URL and starts a
 * QCRDownloadAndSaveSettingsOperation on its own network client; the operation copies the
 * downloaded file into place and reports back. The manager then writes a fresh cache key, which
 * reloads the settings from disk. Typed accessors read values under the settings lock, with fixed
 * defaults.
 */
#include "quenda/crashnest/qcr_settings.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/date.h"
#include "platform/json_text.h"
#include "quenda/core/qnd_host_info.h"
#include "platform/worker_queue.h"
#include "quenda/crashnest/qcr_application.h"
#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_elf.h"
#include "quenda/crashnest/qcr_file_manager.h"
#include "quenda/crashnest/qcr_install_identifier_model.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_utilities.h"
#include "quenda/crashnest/qcr_values.h"

namespace kv::quenda {

namespace fs = std::filesystem;

// The result is in seconds since Date's reference date. This is the clock the manager uses for the
// cache key's created_at when no options_.now is given.
double QCRReferenceDateNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnix(std::chrono::duration<double>(since_epoch).count()).since_reference;
}

// --- Build identity ---------------------------------------------------------------------------

std::shared_ptr<QCRApplicationIdentifierModel> QCRApplicationIdentifierModel::create() {
  auto binary = QCRELFBinaryOfCurrentExecutable();
  // Without an ELF binary there is no model. A binary without a UUID gives an empty map, so the
  // build instance ID is then computed from no UUIDs.
  if (!binary) return nullptr;
  std::map<std::string, std::string> uuids;
  if (const std::string uuid = binary->uuid(); !uuid.empty()) {
    uuids[QCRELFArchitectureName(binary->info().machine)] = uuid;
  }
  return std::make_shared<QCRApplicationIdentifierModel>(std::move(uuids));
}

QCRApplicationIdentifierModel::QCRApplicationIdentifierModel(std::map<std::string, std::string> architecture_uuid_map)
    : architecture_uuid_map_(std::move(architecture_uuid_map)) {
  // The instance ID is computed once from every architecture-to-UUID pair; std::map hands them
  // over sorted by architecture name.
  build_instance_id_ = QCRInstanceIdentifierFromUUIDs({architecture_uuid_map_.begin(), architecture_uuid_map_.end()});
}

std::string QCRApplicationIdentifierModel::bundleID() const { return QCRApplicationGetBundleIdentifier(); }
std::optional<std::string> QCRApplicationIdentifierModel::displayName() const { return QCRApplicationGetName(); }
std::string QCRApplicationIdentifierModel::platform() const { return QCRApplicationGetPlatform(); }
std::optional<std::string> QCRApplicationIdentifierModel::buildVersion() const { return QCRApplicationGetBundleVersion(); }
std::optional<std::string> QCRApplicationIdentifierModel::displayVersion() const {
  return QCRApplicationGetShortBundleVersion();
}
std::string QCRApplicationIdentifierModel::synthesizedVersion() const {
  // A display version of "2.1" and a build of "340" give "2.1 (340)", and a missing part shows as
  // "(null)". The cache key stores this string as app_version.
  return displayVersion().value_or("(null)") + " (" + buildVersion().value_or("(null)") + ")";
}
int QCRApplicationIdentifierModel::installSource() const { return QCRApplicationInstallationSource(); }
std::string QCRApplicationIdentifierModel::builtSDKString() const { return *QCRMachOFormatVersion(&built_sdk_); }
std::string QCRApplicationIdentifierModel::minimumSDKString() const { return *QCRMachOFormatVersion(&minimum_sdk_); }

// --- Settings ---------------------------------------------------------------------------------

namespace {

platform::Executor& backgroundQueue() {
  // The queue is allocated once and never destroyed, so it stays usable even while static objects
  // are being torn down.
  static auto* queue = new platform::ConcurrentQueue("com.crashnest.settings.background", 1);
  return *queue;
}

}  // namespace

QCRSettings::QCRSettings(const QCRFileManager& file_manager, std::shared_ptr<QCRApplicationIdentifierModel> app_id_model,
                         const nlohmann::json& app_info, platform::Executor* deletion_queue)
    : settings_file_path_(file_manager.settingsFilePath()),
      cache_key_path_(file_manager.settingsCacheKeyPath()),
      file_manager_(file_manager),
      app_id_model_(std::move(app_id_model)),
      deletion_queue_(deletion_queue != nullptr ? deletion_queue : &backgroundQueue()) {
  if (app_info.is_object()) {
    const auto found = app_info.find("QuendaCrashnestMachDefaultBehavior");
    // Only a string, number or boolean is converted; a value of any other type, or no app info
    // object at all, keeps the member's default.
    if (found != app_info.end() && (found->is_string() || found->is_number() || found->is_boolean())) {
      mach_exception_default_behavior_ = *QCRBoolValue(*found);
    }
  }
}

// Some failures delete both cached files and drop the loaded settings: a missing parse, a
// non-object, a missing key or a different app ID. Three checks only mark the key expired and keep
// the settings readable: age, build instance and app version.
void QCRSettings::reloadFromCacheWithVelloranAppID(const std::string& velloran_app_id, double current_timestamp) {
  const auto data = file_manager_.dataWithContentsOfFile(settings_file_path_);
  if (!data) {
    QCRDebugLog("[Crashnest:Settings] No settings were cached");
    return;
  }
  std::optional<nlohmann::json> parsed = platform::parseJsonText(*data);
  if (!parsed || !parsed->is_object()) {
    QCRErrorLog("Could not load settings file data with error: {}",
                parsed ? "the settings are not a JSON object" : "the settings are not JSON within the nesting limit");
    deleteCachedSettings();  // forgets the loaded settings too
    return;
  }
  {
    std::lock_guard lock(lock_);
    settings_dictionary_ = std::move(*parsed);
  }
  const auto key = loadCacheKey();
  if (!key) {
    QCRErrorLog("Could not load settings cache key");
    deleteCachedSettings();
    return;
  }
  auto member = [&](const char* name) -> std::optional<std::string> {
    const auto found = key->find(name);
    if (found == key->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // A missing or non-string member gives nullopt, which never equals the string, so a key without
  // velloran_app_id is handled like a changed app ID.
  if (member("velloran_app_id") != velloran_app_id) {
    QCRDebugLog("[Crashnest:Settings] Invalidating settings cache because Velloran App ID changed");
    deleteCachedSettings();
    return;
  }
  const auto created_at = key->find("created_at");
  // A missing or unconvertible created_at counts as 0, which makes the settings look as old as
  // possible.
  const std::uint32_t created = created_at == key->end() ? 0 : QCRUInt32Value(*created_at).value_or(0);
  // cache_duration comes from the settings just loaded, defaulting to 3600. For example, created
  // 1000 plus 3600 is 4600, which is below a current time of 5000, so the key is expired.
  if (static_cast<double>(created) + static_cast<double>(cacheDurationSeconds()) < current_timestamp) {
    QCRDebugLog("[Crashnest:Settings] Settings TTL expired");
    std::lock_guard lock(lock_);
    is_cache_key_expired_ = true;
  }
  if (member("build_instance_id") != app_id_model_->buildInstanceID()) {
    QCRDebugLog("[Crashnest:Settings] Settings expired because build instance changed");
    std::lock_guard lock(lock_);
    is_cache_key_expired_ = true;
  }
  if (member("app_version") != app_id_model_->synthesizedVersion()) {
    QCRDebugLog("[Crashnest:Settings] Settings expired because app version changed");
    std::lock_guard lock(lock_);
    is_cache_key_expired_ = true;
  }
}

void QCRSettings::cacheSettingsWithVelloranAppID(const std::string& velloran_app_id, double current_timestamp) {
  // The key holds the four values that reloadFromCacheWithVelloranAppID compares against.
  const nlohmann::json key = {{"created_at", current_timestamp},
                              {"velloran_app_id", velloran_app_id},
                              {"build_instance_id", app_id_model_->buildInstanceID()},
                              {"app_version", app_id_model_->synthesizedVersion()}};
  std::string text;
  try {
    text = key.dump();
  } catch (const nlohmann::json::exception& e) {
    QCRErrorLog("Could not create settings cache key with error: {}", e.what());
    return;
  }
  std::error_code ec;
  // The old key is removed before the new one is written; errors are collected in ec and ignored.
  fs::remove(cache_key_path_, ec);
  file_manager_.createFileAtPath(cache_key_path_, text);
  {
    std::lock_guard lock(lock_);
    is_cache_key_expired_ = false;
  }
  // The flag is cleared first, then the freshly written settings file is reread and checked
  // against the new key, so the in-memory dictionary matches the disk.
  reloadFromCacheWithVelloranAppID(velloran_app_id, current_timestamp);
}

std::optional<nlohmann::json> QCRSettings::loadCacheKey() const {
  const auto data = file_manager_.dataWithContentsOfFile(cache_key_path_);
  if (!data) return std::nullopt;
  auto key = platform::parseJsonText(*data);
  if (!key || !key->is_object()) return std::nullopt;
  return key;
}

void QCRSettings::deleteCachedSettings() {
  // The files are removed later on the deletion queue. The in-memory state below is cleared at
  // once, so readers see expired, empty settings immediately.
  deletion_queue_->post([settings = settings_file_path_, key = cache_key_path_] {
    std::error_code ec;
    fs::remove(settings, ec);
    fs::remove(key, ec);
  });
  std::lock_guard lock(lock_);
  is_cache_key_expired_ = true;
  settings_dictionary_.reset();
}

bool QCRSettings::isCacheExpired() const {
  std::lock_guard lock(lock_);
  // The settings count as expired when nothing is loaded, even if the key flag is clear.
  return !settings_dictionary_ || is_cache_key_expired_;
}

bool QCRSettings::isCacheKeyExpired() const {
  std::lock_guard lock(lock_);
  return is_cache_key_expired_;
}

std::optional<nlohmann::json> QCRSettings::settingsDictionary() const {
  std::lock_guard lock(lock_);
  return settings_dictionary_;
}

std::optional<nlohmann::json> QCRSettings::section(const char* name) const {
  std::lock_guard lock(lock_);
  if (!settings_dictionary_) return std::nullopt;
  const auto found = settings_dictionary_->find(name);
  if (found == settings_dictionary_->end() || !found->is_object()) return std::nullopt;
  return *found;
}

std::optional<nlohmann::json> QCRSettings::value(const char* section_name, const char* key) const {
  std::lock_guard lock(lock_);
  if (!settings_dictionary_) return std::nullopt;
  // A null section_name looks the key up at the top level. A JSON null is treated as absent, so
  // the accessors fall back to their defaults.
  const nlohmann::json* container = &*settings_dictionary_;
  if (section_name != nullptr) {
    const auto found = container->find(section_name);
    if (found == container->end() || !found->is_object()) return std::nullopt;
    container = &*found;
  }
  const auto found = container->find(key);
  if (found == container->end() || found->is_null()) return std::nullopt;
  return *found;
}

namespace {

// The fallback covers both an absent value and one that QCRBoolValue cannot convert.
bool boolOr(const std::optional<nlohmann::json>& value, bool fallback) {
  if (!value) return fallback;
  return QCRBoolValue(*value).value_or(fallback);
}

std::uint32_t uint32Or(const std::optional<nlohmann::json>& value, std::uint32_t fallback) {
  if (!value) return fallback;
  return QCRUInt32Value(*value).value_or(fallback);
}

}  // namespace

std::uint32_t QCRSettings::cacheDurationSeconds() const { return uint32Or(value(nullptr, "cache_duration"), 3600); }
bool QCRSettings::collectReportsEnabled() const { return boolOr(value("features", "collect_reports"), true); }
bool QCRSettings::errorReportingEnabled() const { return boolOr(value("features", "collect_logged_exceptions"), true); }
bool QCRSettings::metricKitCollectionEnabled() const { return boolOr(value("features", "collect_metric_kit"), false); }
std::uint32_t QCRSettings::logBufferSize() const { return uint32Or(value("session", "log_buffer_size"), 64000); }
std::uint32_t QCRSettings::maxCustomExceptions() const {
  return uint32Or(value("session", "max_custom_exception_events"), 8);
}
std::uint32_t QCRSettings::maxCustomKeys() const { return uint32Or(value("session", "max_custom_key_value_pairs"), 64); }
bool QCRSettings::onDemandThreadSuspensionEnabled() const {
  return boolOr(value(nullptr, "on_demand_thread_recording_suspension_enabled"), true);
}

// NaN, infinity, zero, negative and unconvertible values all give nullopt, so the callers use
// their defaults.
std::optional<double> QCRSettings::positiveFinite(const char* key) const {
  const auto present = value(nullptr, key);
  if (!present) return std::nullopt;
  const auto number = QCRDoubleValue(*present);
  if (!number || !std::isfinite(*number) || *number <= 0) return std::nullopt;
  return number;
}

double QCRSettings::onDemandUploadRate() const { return positiveFinite("on_demand_upload_rate_per_minute").value_or(10.0); }
double QCRSettings::onDemandBackoffBase() const { return positiveFinite("on_demand_backoff_base").value_or(1.5); }
std::uint32_t QCRSettings::onDemandBackoffStepDuration() const {
  const auto seconds = positiveFinite("on_demand_backoff_step_duration_seconds");
  // Whole seconds; a fraction below one second is no step duration at all.
  if (!seconds || *seconds < 1) return 6;
  // Values of 4294967295 or more are clamped, and the rest are truncated; for example, 7.9 becomes
  // 7.
  if (*seconds >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(*seconds);
}

// --- Download ---------------------------------------------------------------------------------

QCRSettingsEndpoint QCRSettingsEndpoint::fromEnvironment() {
  QCRSettingsEndpoint endpoint;
  // The environment variable overrides the host only when it is set and non-empty; the CA file
  // always comes from the host info.
  if (const char* host = std::getenv("KV_CRASHNEST_SETTINGS_HOST"); host != nullptr && *host != '\0') {
    endpoint.host = host;
  }
  endpoint.ca_file = QNDCurrentHostInfo()->endpoints.ca_file;
  return endpoint;
}

QCRDownloadAndSaveSettingsOperation::QCRDownloadAndSaveSettingsOperation(
    std::string velloran_app_id, std::weak_ptr<QCRSettingsManager> delegate, std::string settings_url,
    std::string settings_directory_path, std::string settings_file_path,
    std::shared_ptr<QCRInstallIdentifierModel> install_id_model, std::weak_ptr<QCRLMWNetworkClient> network_client,
    std::shared_ptr<QCRDataCollectionToken> token)
    : QCRNetworkOperation("QCRDownloadAndSaveSettingsOperation", std::move(velloran_app_id), std::move(token)),
      delegate_(std::move(delegate)),
      settings_url_(std::move(settings_url)),
      settings_directory_path_(std::move(settings_directory_path)),
      settings_file_path_(std::move(settings_file_path)),
      install_id_model_(std::move(install_id_model)),
      network_client_(std::move(network_client)) {}

QCRURLRequest QCRDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const std::string& url) const {
  QCRURLRequest request = QCRNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
  request.http.method = "GET";
  request.http.setHeader("Accept", "application/json");
  request.http.setHeader("X-Crashnest-Installation-ID", install_id_model_->installID());
  request.http.setHeader("X-Crashnest-Device-Model", QCRHostModelInfo());
  // The OS build header is sent only when the build version is known; the other headers are always
  // set.
  if (const auto build = QCRHostOSBuildVersion()) request.http.setHeader("X-Crashnest-OS-Build-Version", *build);
  request.http.setHeader("X-Crashnest-OS-Display-Version", QCRHostOSDisplayVersion());
  request.http.setHeader("X-Crashnest-API-Client-Version", QCRSDKVersion());
  return request;
}

std::optional<QNDError> QCRDownloadAndSaveSettingsOperation::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void QCRDownloadAndSaveSettingsOperation::main() {
  const auto client = network_client_.lock();
  // Without a client, the operation still finishes through finishDownload, so the delegate and the
  // operation's completion both see the task-creation error.
  if (!client) {
    finishDownload(std::nullopt, QCRNetworkResponseHandler::errorForCode(kQCRNetworkErrorTaskCreation, nullptr));
    return;
  }
  // The completion holds a shared pointer, which keeps the operation alive until the download
  // answers.
  auto self = std::static_pointer_cast<QCRDownloadAndSaveSettingsOperation>(shared_from_this());
  client->startDownloadTaskWithRequest(
      mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settings_url_), 1,
      [self](std::optional<std::string> file, std::optional<QNDHTTPResponse>, std::optional<QNDError> error) {
        self->finishDownload(file, error);
      });
}

void QCRDownloadAndSaveSettingsOperation::finishDownload(const std::optional<std::string>& file,
                                                         const std::optional<QNDError>& failure) {
  std::optional<QNDError> error = failure;
  if (!error && file) {
    std::error_code ec;
    // Whatever the settings directory held is removed before the new file is copied in; errors
    // from these two calls are ignored.
    fs::remove_all(settings_directory_path_, ec);
    fs::create_directories(settings_directory_path_, ec);
    // The download has no name to move (it goes with its task): its bytes are copied.
    const int copied = fs::copy_file(*file, settings_file_path_, ec) ? 0 : (ec ? ec.value() : EEXIST);
    if (copied != 0) {
      const std::string reason = std::error_code(copied, std::generic_category()).message();
      QCRErrorLog("Unable to complete settings download {}", reason);
      error = QNDError::withFailureReason(kQCRURLLoadingErrorDomain, -3000, reason);
    }
  }
  {
    std::lock_guard lock(error_mutex_);
    error_ = error;
  }
  // The delegate is told before the operation finishes, and only while it is still alive; the
  // stored error_ is what error() returns afterwards.
  if (const auto delegate = delegate_.lock()) delegate->operationDidDownloadAndSaveSettingsWithError(error);
  finishWithError(error);
}

QCRSettingsManager::QCRSettingsManager(std::shared_ptr<QCRApplicationIdentifierModel> app_id_model,
                                       std::shared_ptr<QCRInstallIdentifierModel> install_id_model,
                                       std::shared_ptr<QCRSettings> settings, const QCRFileManager& file_manager,
                                       std::string velloran_app_id, Options options)
    : app_id_model_(std::move(app_id_model)),
      install_id_model_(std::move(install_id_model)),
      settings_(std::move(settings)),
      file_manager_(file_manager),
      velloran_app_id_(std::move(velloran_app_id)),
      options_(std::move(options)) {
  // The network client gets the CA file, scheduler and jitter from the options, and each manager
  // owns exactly one client.
  QCRLMWNetworkClient::Configuration configuration;
  configuration.ca_file = options_.endpoint.ca_file;
  configuration.scheduler = options_.scheduler;
  configuration.jitter = options_.jitter;
  network_client_ = std::make_shared<QCRLMWNetworkClient>(std::move(configuration));
}

std::shared_ptr<QCRDownloadAndSaveSettingsOperation> QCRSettingsManager::beginSettingsWithVelloranAppId(
    const std::string& velloran_app_id, const std::shared_ptr<QCRDataCollectionToken>& token) {
  // The stored ID is used both by settingsURL and by the cache key written after a successful
  // download.
  velloran_app_id_ = velloran_app_id;
  kit_versions_ = {{QCRApplicationGetSDKBundleID(), QCRSDKVersion()}};
  return beginSettingsDownload(token);
}

std::shared_ptr<QCRDownloadAndSaveSettingsOperation> QCRSettingsManager::beginSettingsDownload(
    const std::shared_ptr<QCRDataCollectionToken>& token) {
  auto operation = std::make_shared<QCRDownloadAndSaveSettingsOperation>(
      velloran_app_id_, weak_from_this(), settingsURL(), file_manager_.settingsDirectoryPath(),
      file_manager_.settingsFilePath(), install_id_model_, network_client_, token);
  operation->startWithToken(token);
  return operation;
}

void QCRSettingsManager::operationDidDownloadAndSaveSettingsWithError(const std::optional<QNDError>& error) {
  if (error) {
    std::string message = "Failed to download settings.";
    const auto status = error->user_info.is_object() ? error->user_info.find("status_code") : error->user_info.end();
    // A 404 status in the error's user info adds a hint about enabling the service to the logged
    // message.
    if (error->user_info.is_object() && status != error->user_info.end() && *status == 404) {
      message += " If this is your first time launching the app, make sure you have enabled Crashnest in the Quenda "
                 "Console.";
    }
    QCRErrorLog("{} {}", message, error->localizedDescription());
  } else {
    QCRDebugLog("Settings downloaded successfully");
    // options_.now, when set, replaces the real clock for the cache key timestamp.
    settings_->cacheSettingsWithVelloranAppID(velloran_app_id_, options_.now ? options_.now() : QCRReferenceDateNow());
  }
  // The client is invalidated after every result, whether success or failure.
  finishNetworkingSession();
}

void QCRSettingsManager::finishNetworkingSession() { network_client_->invalidateAndCancel(); }

std::string QCRSettingsManager::settingsURL() const {
  // The path is /spi/v2/platforms/<platform>/vmp/<app id>/settings, with the two variable parts
  // escaped, followed by the build version, display version, instance and install source as
  // values.
  QCRURLBuilder builder = QCRURLBuilder::URLWithBase("https://" + options_.endpoint.host);
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent(app_id_model_->platform());
  builder.appendComponent("/vmp/");
  builder.escapeAndAppendComponent(velloran_app_id_);
  builder.appendComponent("/settings");
  builder.appendValue(app_id_model_->buildVersion(), "build_version");
  builder.appendValue(app_id_model_->displayVersion(), "display_version");
  builder.appendValue(app_id_model_->buildInstanceID(), "instance");
  builder.appendValue(static_cast<long>(app_id_model_->installSource()), "source");
  return builder.URLString();
}

}  // namespace kv::quenda
