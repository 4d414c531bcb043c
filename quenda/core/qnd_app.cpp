/*
 * Keeps a process-wide registry of configured apps, with a slot for the default app and a
 * name-keyed map that also holds it, plus a lazily built user agent that records library names and
 * versions. configureWithName checks the name and looks for a duplicate, registers libraries, and
 * checks the app ID and each library's options. Only then, under the registry lock, does it check
 * for a duplicate again, create and store the app, and set up its core and eager components. It
 * posts a ready notification after the lock is released. Lookups, resetApps and deleteApp share
 * the same recursive mutex, while the user agent has its own lock.
 */
#include "quenda/core/qnd_app.h"

#include <cctype>
#include <mutex>
#include <stdexcept>

#include "quenda/core/qnd_app_id.h"
#include "quenda/core/qnd_bundle_util.h"
#include "quenda/core/qnd_configuration.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_notification_center.h"
#include "quenda/core/qnd_user_agent.h"
#include "quenda/core/qnd_version.h"
#include "quenda/core/vul_user_defaults.h"

namespace kv::quenda {
namespace {

constexpr const char* kConsoleURL = "https://console.quenda.dev";
// Service tag passed as the first argument to every log call in this file.
constexpr const char* kService = "[QuendaCore]";

// `apps` stays nullopt until the first successful configure and again after resetApps, which is
// how allApps tells "none configured" apart from an empty map.
struct AppRegistry {
  // Recursive because the lock is held while configureCore, instantiateEagerComponents and
  // isDefaultApp run, so code reached from them can call back into these lookups on the same
  // thread without deadlocking.
  std::recursive_mutex mutex;
  std::shared_ptr<QNDApp> default_app;
  std::optional<std::map<std::string, std::shared_ptr<QNDApp>>> apps;
};

AppRegistry& appRegistry() {
  // Never deleted, so the registry stays usable even from code running during static destruction.
  static auto* registry = new AppRegistry;  // lives for the process
  return *registry;
}

struct UserAgentSlot {
  std::mutex mutex;
  std::shared_ptr<QNDQuendaUserAgent> agent;
};

UserAgentSlot& userAgentSlot() {
  static auto* slot = new UserAgentSlot;
  return *slot;
}

// Built on first use and stamped with the core version under "qnd-ios"; resetApps calls reset on
// this same shared instance rather than replacing it.
std::shared_ptr<QNDQuendaUserAgent> userAgent() {
  auto& slot = userAgentSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.agent) {
    slot.agent = std::make_shared<QNDQuendaUserAgent>();
    slot.agent->setValue(QNDQuendaVersion(), "qnd-ios");
  }
  return slot.agent;
}

QNDError coreError(long code, const std::string& reason) {
  return QNDError::withFailureReason(kQNDCoreErrorDomain, code, reason);
}

// The cast to unsigned char matters because std::isalnum is undefined for negative char values.
bool isAppNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Adds '.' to the app name rules so that versions such as "10.2.1" pass.
bool isLibraryCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// Libraries found by class name: those of table A take part in containers, those of table B
// only name themselves in the user agent.
void registerLibrariesByName() {
  // call_once makes repeated or concurrent configure calls register these libraries only once per
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::pair<const char*, const char*> components[] = {{"QNDAuthComponent", "qnd-auth"},
                                                              {"QNDSessions", "qnd-ses"}};
    for (const auto& [class_name, library] : components) {
      auto found = QNDClassRegistry::lookup(class_name);
      // Classes without components_to_register are skipped here, which avoids the throw in
      // registerInternalLibrary.
      if (found && found->components_to_register) QNDApp::registerInternalLibrary(*found, library);
    }
    const std::pair<const char*, const char*> names[] = {
        {"QNDCombineAuthLibrary", "comb-auth"},   {"QNDCombineDocstoreLibrary", "comb-docstore"},
        {"QNDCombineFunctionsLibrary", "comb-functions"}, {"QNDCombineStorageLibrary", "comb-storage"},
        {"QNDDataLinkComponent", "qnd-dc"},       {"QNDFunctions", "qnd-fun"},
        {"QNDStorage", "qnd-str"},                {"QNDModelKitComponent", "qnd-modelkit"}};
    for (const auto& [class_name, library] : names) {
      auto found = QNDClassRegistry::lookup(class_name);
      if (!found) continue;
      // Falls back to the core version when the class has no sdk_version or it yields nullopt.
      std::optional<std::string> version = found->sdk_version ? found->sdk_version() : std::nullopt;
      QNDApp::registerLibrary(library, version.value_or(QNDQuendaVersion()));
    }
  });
}

std::optional<bool> infoDataCollectionDefault() {
  // Computed once and cached for the process. A boolean is used as is, a number counts as true
  // when nonzero (0 gives false, 2 gives true), and any other type gives nullopt.
  static const std::optional<bool> value = []() -> std::optional<bool> {
    const auto host = QNDCurrentHostInfo();
    const auto& info = host->main_bundle.info_dictionary;
    const auto found = info.find("QuendaDataCollectionDefaultEnabled");
    if (found == info.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) return found->get<double>() != 0;
    return std::nullopt;
  }();
  return value;
}

}  // namespace

std::optional<QNDError> QNDApp::configure() {
  const std::optional<QNDOptions> options = QNDOptions::defaultOptions();
  // No default options means a missing-file error and nothing is configured.
  if (!options) {
    return coreError(kQNDCoreErrorMissingOptionsFile,
                     std::string("`QuendaApp.configure()` could not find a valid QuendaService-Info.plist in your "
                                 "project. Please download one from ") +
                         kConsoleURL + ".");
  }
  return configureWithOptions(*options);
}

std::optional<QNDError> QNDApp::configureWithOptions(const QNDOptions& options) {
  return configureWithName(kDefaultAppName, options);
}

std::optional<QNDError> QNDApp::configureWithName(const std::string& name, const QNDOptions& options) {
  if (name.empty()) return coreError(kQNDCoreErrorInvalidArgument, "Name cannot be empty.");
  auto& registry = appRegistry();
  // The default name skips the character check, so it must be checked separately from other names.
  const bool is_default = name == kDefaultAppName;
  if (is_default) {
    std::lock_guard lock(registry.mutex);
    if (registry.default_app) {
      return coreError(kQNDCoreErrorAlreadyConfigured, "Default app has already been configured.");
    }
    QNDLogDebug(kService, "I-COR000001", "Configuring the default app.");
  } else {
    // Each character must be alphanumeric, '-' or '_'; for example "my app" fails on the space.
    for (char c : name) {
      if (!isAppNameCharacter(c)) {
        return coreError(kQNDCoreErrorInvalidArgument,
                         "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
      }
    }
    // This duplicate check is only a fast path, because the lock is dropped before the work below
    // and the check is repeated at the end.
    std::lock_guard lock(registry.mutex);
    if (registry.apps && registry.apps->count(name)) {
      return coreError(kQNDCoreErrorAlreadyConfigured, "App named " + name + " has already been configured.");
    }
    QNDLogDebug(kService, "I-COR000002", "Configuring app named {}", name);
  }

  // Registration comes before the option checks so that registrants() below already lists these
  // libraries.
  detail::registerBuiltInLibraries();
  registerLibrariesByName();

  // Everything that can refuse the options is asked before anything is made, so a refusal
  // leaves the stack off.
  const std::string app_id = options.velloranAppID().value_or(std::string());
  switch (validateAppID(app_id)) {
    case QNDAppIDValidity::valid:
      break;
    case QNDAppIDValidity::validUnknownVersion:
      // Logs only the part before the first ':' (for "1:abc" that is "1"); with no colon, find
      // returns npos and the whole ID is logged.
      QNDLogInfo(kService, "I-COR000010", "Unknown VELLORAN_APP_ID version: {}", app_id.substr(0, app_id.find(':')));
      break;
    case QNDAppIDValidity::invalid:
      QNDLogError(kService, "I-COR000009",
                  "The VELLORAN_APP_ID either in the plist file '{}.{}' or the one set in the customized options is "
                  "invalid. If you are using the plist file, use the iOS version of bundle identifier to download the "
                  "file, and do not manually edit the VELLORAN_APP_ID. You may change your app's bundle identifier to "
                  "'{}'. Or you can download a new configuration file that matches your bundle identifier from {} and "
                  "replace the current one.",
                  kQNDServiceInfoFileName, kQNDServiceInfoFileType, options.bundleID().value_or(std::string()),
                  kConsoleURL);
      return coreError(kQNDCoreErrorInvalidAppID,
                       "Configuration fails. It may be caused by an invalid VELLORAN_APP_ID in "
                       "QuendaService-Info.plist or set in the customized options.");
  }
  // The first library whose validate_options returns an error stops configuration, and that error
  // is kept as `underlying` under a core error.
  for (const auto& library : QNDComponentContainer::registrants()) {
    if (!library.validate_options) continue;
    if (auto refused = library.validate_options(name, options)) {
      QNDError error = coreError(kQNDCoreErrorInvalidLibraryOptions, refused->localizedFailureReason());
      error.underlying = std::make_shared<const QNDError>(*refused);
      return error;
    }
  }

  std::shared_ptr<QNDApp> app;
  {
    std::lock_guard lock(registry.mutex);
    // Another thread may have configured the same name meanwhile.
    if ((is_default && registry.default_app) || (registry.apps && registry.apps->count(name))) {
      return coreError(kQNDCoreErrorAlreadyConfigured, is_default ? std::string("Default app has already been configured.")
                                                                  : "App named " + name + " has already been configured.");
    }
    // App creation, storage and core setup all happen under one lock hold, so no other thread can
    // see the name as free and configure it too.
    app = make(name, options);
    if (is_default) registry.default_app = app;
    // The map is created lazily to keep the nullopt meaning "never configured".
    if (!registry.apps) registry.apps.emplace();
    (*registry.apps)[name] = app;
    app->configureCore();
    app->container().instantiateEagerComponents();
  }
  // Posted after the lock is released; by then the app can already be found by name.
  QNDNotification ready{kQNDAppReadyToConfigureSDKNotification, "QNDApp",
                        {{kQNDAppNameKey, name}, {kQNDAppIsDefaultAppKey, is_default}, {kQNDVelloranAppIDKey, app_id}}};
  QNDNotificationCenter::defaultCenter().post(ready);
  return std::nullopt;
}

std::shared_ptr<QNDApp> QNDApp::make(const std::string& name, const QNDOptions& options) {
  std::shared_ptr<QNDApp> app(new QNDApp(name, options));
  // The container is created only once the owning shared_ptr exists, so it can be handed that
  // pointer.
  app->container_ = std::make_unique<QNDComponentContainer>(app);
  return app;
}

QNDApp::QNDApp(std::string name, QNDOptions options) : name_(std::move(name)), options_(std::move(options)) {
  // Locks the app's own copy; the options object the caller passed to configureWithName is a
  // separate object and is not touched.
  options_.lockEditing();
  // An empty app ID is used when the options have none.
  heartbeat_logger_ = std::make_shared<QNDHeartbeatLogger>(options_.velloranAppID().value_or(std::string()));
}

QNDApp::~QNDApp() {
  // The token is set only by configureCore, so an app that never got that far has nothing to
  // remove.
  if (did_become_active_token_) QNDNotificationCenter::defaultCenter().removeObserver(did_become_active_token_);
}

void QNDApp::configureCore() {
  checkExpectedBundleID();
  // A weak pointer keeps the observer from holding the app alive; once the app is gone the
  // callback does nothing.
  std::weak_ptr<QNDApp> weak = weak_from_this();
  did_become_active_token_ = QNDNotificationCenter::defaultCenter().addObserver(
      kQNDApplicationDidBecomeActiveNotification, [weak](const QNDNotification&) {
        auto app = weak.lock();
        // The heartbeat is logged on each activation, but only while data collection is enabled
        // for this app.
        if (app && app->isDataCollectionDefaultEnabled()) app->heartbeatLogger()->log();
      });
}

void QNDApp::checkExpectedBundleID() const {
  const auto expected = options_.bundleID();
  // Returns silently when no bundle ID is expected or when any relevant bundle matches. A mismatch
  // is only logged and does not stop configuration.
  if (!expected) return;
  for (const auto& bundle : QNDBundleUtil::relevantBundles()) {
    if (bundle.bundle_identifier == *expected) return;
  }
  QNDLogError(kService, "I-COR000008",
              "The project's Bundle ID is inconsistent with either the Bundle ID in '{}.{}', or the Bundle ID in the "
              "options if you are using a customized options. To ensure that everything can be configured correctly, "
              "you may need to make the Bundle IDs consistent. To continue with this plist file, you may change your "
              "app's bundle identifier to '{}'. Or you can download a new configuration file that matches your bundle "
              "identifier from {} and replace the current one.",
              kQNDServiceInfoFileName, kQNDServiceInfoFileType, *expected, kConsoleURL);
}

std::shared_ptr<QNDApp> QNDApp::defaultApp() {
  auto app = defaultAppIfConfigured();
  // Logs, but still returns null to the caller.
  if (!app) {
    QNDLogError(kService, "I-COR000003",
                "The default Quenda app has not yet been configured. Add `QuendaApp.configure()` to your application "
                "initialization. This can be done in in the App Delegate's application(_:didFinishLaunchingWithOptions:)` "
                "(or the `@main` struct's initializer in SwiftUI). Read more: {}",
                "https://docs.quenda.dev/setup");
  }
  return app;
}

std::shared_ptr<QNDApp> QNDApp::defaultAppIfConfigured() {
  auto& registry = appRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.default_app;
}

std::shared_ptr<QNDApp> QNDApp::appNamed(const std::string& name) {
  auto& registry = appRegistry();
  {
    std::lock_guard lock(registry.mutex);
    if (registry.apps) {
      auto found = registry.apps->find(name);
      if (found != registry.apps->end()) return found->second;
    }
  }
  QNDLogError(kService, "I-COR000004", "App with name {} does not exist.", name);
  return nullptr;
}

std::optional<std::map<std::string, std::shared_ptr<QNDApp>>> QNDApp::allApps() {
  auto& registry = appRegistry();
  std::lock_guard lock(registry.mutex);
  if (!registry.apps) {
    QNDLogError(kService, "I-COR000005", "No app has been configured yet.");
    return std::nullopt;
  }
  // Returns a copy, so callers can iterate it without holding the registry lock.
  return *registry.apps;
}

bool QNDApp::isDefaultAppConfigured() { return defaultAppIfConfigured() != nullptr; }

// Only drops the registry's references; apps still held elsewhere stay alive and keep their
// observers.
void QNDApp::resetApps() {
  {
    auto& registry = appRegistry();
    std::lock_guard lock(registry.mutex);
    registry.default_app.reset();
    registry.apps.reset();
  }
  // Reset outside the registry lock; this takes the user agent lock instead.
  userAgent()->reset();
}

void QNDApp::registerInternalLibrary(const QNDLibraryClass& library_class, const std::string& name,
                                     const std::optional<std::string>& version) {
  // Throws invalid_argument; registerLibrariesByName filters out this case before calling.
  if (!library_class.components_to_register) {
    throw std::invalid_argument("Class " + library_class.class_name +
                                " attempted to register components, but it does not conform to `QNDLibrary or provide "
                                "a `componentsToRegister:` method.");
  }
  QNDComponentContainer::registerAsComponentRegistrant(library_class);
  registerLibrary(name, version.value_or(QNDQuendaVersion()));
}

void QNDApp::registerLibrary(const std::string& name, const std::string& version) {
  // Name and version must both be non-empty and use only alphanumerics, '-', '_' or '.'. For
  // example, version "1.0 beta" fails, and the pair is logged and dropped.
  auto valid = [](const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
      if (!isLibraryCharacter(c)) return false;
    return true;
  };
  if (!valid(name) || !valid(version)) {
    QNDLogError(kService, "I-COR000027",
                "The library name ({}) or version number ({}) contain invalid characters. Only alphanumeric, dash, "
                "underscore and period characters are allowed.",
                name, version);
    return;
  }
  userAgent()->setValue(version, name);
}

std::string QNDApp::quendaUserAgent() { return userAgent()->quendaUserAgent(); }

void QNDApp::resetUserAgentForTesting(std::map<std::string, std::string> environment) {
  auto& slot = userAgentSlot();
  std::lock_guard lock(slot.mutex);
  // A fresh agent lacks the core entry, so it is stamped again just as in userAgent().
  slot.agent = std::make_shared<QNDQuendaUserAgent>(std::move(environment));
  slot.agent->setValue(QNDQuendaVersion(), "qnd-ios");
}

void QNDApp::applicationDidBecomeActive() {
  // Each configured app observes this notification from configureCore, so one post can log a
  // heartbeat per enabled app.
  QNDNotificationCenter::defaultCenter().post(QNDNotification{kQNDApplicationDidBecomeActiveNotification, "", {}});
}

// Set once in the initializer and never replaced, so reading it needs no lock.
std::shared_ptr<QNDHeartbeatLogger> QNDApp::heartbeatLogger() const { return heartbeat_logger_; }

// The name is part of the key, so each app keeps its own flag; deleteApp removes it.
std::string QNDApp::dataCollectionKey() const { return "/velloran/quenda/global_data_collection_enabled:" + name_; }

bool QNDApp::isDataCollectionDefaultEnabled() const {
  // Precedence is a stored bool, double or int64 (nonzero means true), then the cached
  // info-dictionary value, then true. Stored values of other types fall through to the next
  // source.
  const auto stored = VULUserDefaults::standardUserDefaults().objectForKey(dataCollectionKey());
  if (stored) {
    if (const auto* flag = std::get_if<bool>(&*stored)) return *flag;
    if (const auto* number = std::get_if<double>(&*stored)) return *number != 0;
    if (const auto* integer = std::get_if<std::int64_t>(&*stored)) return *integer != 0;
  }
  if (auto info = infoDataCollectionDefault()) return *info;
  return true;
}

void QNDApp::setDataCollectionDefaultEnabled(bool enabled) {
  VULUserDefaults::standardUserDefaults().setBool(enabled, dataCollectionKey());
  // Analytics follows this flag only for the default app, and only when its options did not set
  // analytics collection explicitly.
  if (isDefaultApp() && !options_.isAnalyticsCollectionExplicitlySet()) {
    QNDAnalyticsConfiguration::sharedInstance().setAnalyticsCollectionEnabled(enabled, false);
  }
}

void QNDApp::deleteApp(const std::function<void(bool)>& completion) {
  auto& registry = appRegistry();
  bool deleted = false;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.apps) {
      auto found = registry.apps->find(name_);
      // Deletes only if the entry under this name is this very object, so an old app whose name
      // was configured again cannot remove its replacement.
      if (found != registry.apps->end() && found->second.get() == this) {
        QNDLogDebug(kService, "I-COR000006", "Deleting app named {}", name_);
        container_->removeAllComponents();
        container_->removeAllCachedInstances();
        registry.apps->erase(found);
        VULUserDefaults::standardUserDefaults().removeObjectForKey(dataCollectionKey());
        // isDefaultApp runs while the registry lock is held, which the recursive mutex allows.
        if (isDefaultApp()) registry.default_app.reset();
        deleted = true;
      }
    }
  }
  if (deleted) {
    QNDNotificationCenter::defaultCenter().post(QNDNotification{kQNDAppDeleteNotification, "QNDApp", {{kQNDAppNameKey, name_}}});
  } else {
    QNDLogError(kService, "I-COR000007", "App does not exist.");
  }
  // The completion runs on the caller's thread after the notification or log, and receives false
  // when nothing was deleted.
  if (completion) completion(deleted);
}

}  // namespace kv::quenda
