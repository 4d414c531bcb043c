/*
 * Wraps a JSON dictionary of option values with typed getters and setters, a once-per-process
 * cache of the bundle's options file, and analytics flags derived from it. Every setter passes
 * through checkEditingLocked, so after lockEditing any change throws. The analytics getters merge
 * the main bundle's Info dictionary over the options. Deactivation overrides everything, then an
 * explicit flag decides, and the default app's data-collection setting is the last resort.
 */
#include "quenda/core/qnd_options.h"

#include <mutex>

#include "quenda/core/plist_reader.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_bundle_util.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/qnd_host_info.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_version.h"

namespace kv::quenda {
namespace {

constexpr const char* kAnalyticsKeys[] = {"IS_MEASUREMENT_ENABLED", "QUENDA_ANALYTICS_COLLECTION_ENABLED",
                                          "QUENDA_ANALYTICS_COLLECTION_DEACTIVATED"};

// Reads a flag leniently: booleans as they are, numbers as non-zero, strings by their first
// character. "YES", "true" and "1" are true, while "NO", "0" and "" are false; any other present
// type is false, and only a missing key gives nothing.
std::optional<bool> boolOf(const nlohmann::json& dictionary, const char* key) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) return std::nullopt;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  if (found->is_string()) {
    const std::string text = found->get<std::string>();
    return !text.empty() && (text[0] == 'Y' || text[0] == 'y' || text[0] == 'T' || text[0] == 't' ||
                             (text[0] >= '1' && text[0] <= '9'));
  }
  return false;
}

struct DefaultOptionsCache {
  std::mutex mutex;
  bool loaded = false;
  std::optional<QNDOptions> options;
};

DefaultOptionsCache& defaultCache() {
  static auto* cache = new DefaultOptionsCache;  // lives for the process
  return *cache;
}

}  // namespace

std::optional<QNDOptions> QNDOptions::defaultOptions() {
  auto& cache = defaultCache();
  std::lock_guard lock(cache.mutex);
  // loaded is set before the lookup, so a missing or malformed file is logged once and later calls
  // return nothing silently until the test reset.
  if (cache.loaded) return cache.options;
  cache.loaded = true;
  const auto path = QNDBundleUtil::optionsDictionaryPathWithResourceName(kQNDServiceInfoFileName, kQNDServiceInfoFileType,
                                                                          QNDBundleUtil::relevantBundles());
  if (!path) {
    QNDLogError("[QuendaCore]", "I-COR000012", "Could not locate configuration file: '{}.{}'.", kQNDServiceInfoFileName,
                kQNDServiceInfoFileType);
    return std::nullopt;
  }
  const auto dictionary = readPropertyListFile(*path);
  if (!dictionary || !dictionary->is_object()) {
    QNDLogError("[QuendaCore]", "I-COR000011", "The configuration file is not a dictionary: '{}.{}'.",
                kQNDServiceInfoFileName, kQNDServiceInfoFileType);
    return std::nullopt;
  }
  QNDOptions options(*dictionary);
  // The mark travels with the cached value, so these options and copies of them report
  // usingOptionsFromDefaultPlist.
  options.using_default_plist_ = true;
  cache.options = options;
  return cache.options;
}

void QNDOptions::resetDefaultOptionsForTesting() {
  auto& cache = defaultCache();
  std::lock_guard lock(cache.mutex);
  cache.loaded = false;
  cache.options.reset();
}

std::optional<QNDOptions> QNDOptions::fromContentsOfFile(const std::filesystem::path& path) {
  if (path.empty()) {
    QNDLogError("[QuendaCore]", "I-COR000013", "The plist file path is nil.");
    return std::nullopt;
  }
  const auto dictionary = readPropertyListFile(path);
  if (!dictionary || !dictionary->is_object()) {
    QNDLogError("[QuendaCore]", "I-COR000014", "The configuration file at {} does not exist or is not a well-formed plist file.",
                path.string());
    return std::nullopt;
  }
  return QNDOptions(*dictionary);
}

QNDOptions::QNDOptions(const std::string& velloran_app_id, const std::string& vcm_sender_id) {
  dictionary_["VELLORAN_APP_ID"] = velloran_app_id;
  dictionary_["VCM_SENDER_ID"] = vcm_sender_id;
  dictionary_["BUNDLE_ID"] = QNDCurrentHostInfo()->main_bundle.bundle_identifier;
}

QNDOptions::QNDOptions(nlohmann::json options_dictionary) {
  // A non-object argument is ignored and the dictionary stays empty, so every getter on such
  // options returns nothing.
  if (options_dictionary.is_object()) dictionary_ = std::move(options_dictionary);
}

std::optional<std::string> QNDOptions::stringValue(const char* key) const {
  const auto found = dictionary_.find(key);
  // A value of another type, such as a number under API_KEY, reads as absent rather than being
  // converted.
  if (found == dictionary_.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void QNDOptions::checkEditingLocked() const {
  if (editing_locked_) {
    throw QNDException("com.quenda.core",
                       "Attempted to modify options after it's set on QNDApp. Please modify all properties before "
                       "initializing QNDApp.");
  }
}

void QNDOptions::setStringValue(const char* key, std::optional<std::string> value) {
  checkEditingLocked();
  // An empty optional erases the key, so the getter then returns nothing rather than an empty
  // string.
  if (value) {
    dictionary_[key] = std::move(*value);
  } else {
    dictionary_.erase(key);
  }
}

void QNDOptions::setAppGroupID(std::optional<std::string> value) {
  checkEditingLocked();
  app_group_id_ = std::move(value);
}

nlohmann::json QNDOptions::analyticsOptionsDictionary() const {
  const auto host = QNDCurrentHostInfo();
  const auto& info = host->main_bundle.info_dictionary;
  nlohmann::json analytics = nlohmann::json::object();
  // The Info dictionary wins per key: with IS_MEASUREMENT_ENABLED true in Info and false in the
  // options, the result holds true. Keys found in neither source are left out.
  for (const char* key : kAnalyticsKeys) {
    if (auto found = info.find(key); found != info.end()) {
      analytics[key] = *found;
    } else if (auto option = dictionary_.find(key); option != dictionary_.end()) {
      analytics[key] = *option;
    }
  }
  return analytics;
}

bool QNDOptions::isAnalyticsCollectionDeactivated() const {
  return boolOf(analyticsOptionsDictionary(), "QUENDA_ANALYTICS_COLLECTION_DEACTIVATED").value_or(false);
}

bool QNDOptions::isMeasurementEnabled() const {
  // With no explicit IS_MEASUREMENT_ENABLED and no configured default app, the answer is false.
  if (isAnalyticsCollectionDeactivated()) return false;
  if (auto value = boolOf(analyticsOptionsDictionary(), "IS_MEASUREMENT_ENABLED")) return *value;
  if (auto app = QNDApp::defaultAppIfConfigured()) return app->isDataCollectionDefaultEnabled();
  return false;
}

bool QNDOptions::isAnalyticsCollectionEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  if (auto value = boolOf(analyticsOptionsDictionary(), "QUENDA_ANALYTICS_COLLECTION_ENABLED")) return *value;
  // Without an explicit collection flag the measurement answer decides, so its fallback to the
  // default app applies here too.
  return isMeasurementEnabled();
}

bool QNDOptions::isAnalyticsCollectionExplicitlySet() const {
  if (isAnalyticsCollectionDeactivated()) return true;
  const auto analytics = analyticsOptionsDictionary();
  auto isNumber = [&](const char* key) {
    auto found = analytics.find(key);
    // Only numbers and booleans count as explicit; a string such as "YES" still changes
    // isAnalyticsCollectionEnabled but is not counted here.
    return found != analytics.end() && (found->is_number() || found->is_boolean());
  };
  return isNumber("QUENDA_ANALYTICS_COLLECTION_ENABLED") || isNumber("IS_MEASUREMENT_ENABLED");
}

std::string QNDOptions::libraryVersionID() { return QNDLibraryVersionID(); }

// The editing lock and the default-plist mark are not compared, so a locked copy equals its
// unlocked source.
bool operator==(const QNDOptions& a, const QNDOptions& b) {
  if (a.dictionary_ != b.dictionary_) return false;
  if ((a.app_group_id_ || b.app_group_id_) && a.app_group_id_ != b.app_group_id_) return false;
  return a.analyticsOptionsDictionary() == b.analyticsOptionsDictionary();
}

}  // namespace kv::quenda
