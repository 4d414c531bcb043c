#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quenda/core/qnd_component_container.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/qnd_heartbeat_logger.h"
#include "quenda/core/qnd_library.h"
#include "quenda/core/qnd_options.h"

namespace kv::quenda {

inline constexpr const char* kQNDCoreErrorDomain = "com.quenda.core";
// Why configuring failed. The failure reason is the sentence the stack logs for it.
enum QNDCoreErrorCode : long {
  kQNDCoreErrorMissingOptionsFile = 1,
  kQNDCoreErrorInvalidArgument = 2,
  kQNDCoreErrorAlreadyConfigured = 3,
  kQNDCoreErrorInvalidAppID = 4,
  // A library refused the options (the underlying error says why).
  kQNDCoreErrorInvalidLibraryOptions = 5,
};

inline constexpr const char* kQNDAppReadyToConfigureSDKNotification = "QNDAppReadyToConfigureSDKNotification";
inline constexpr const char* kQNDAppDeleteNotification = "QNDAppDeleteNotification";
inline constexpr const char* kQNDAppNameKey = "QNDAppNameKey";
inline constexpr const char* kQNDAppIsDefaultAppKey = "QNDAppIsDefaultAppKey";
inline constexpr const char* kQNDVelloranAppIDKey = "QNDVelloranAppIDKey";

// A configured app of the reporting stack: its options, its component registry and its
// heartbeat logger. The default app is the one the stack starts from.
//
// Configuring never throws: a missing options file, bad names, a second configure, an invalid
// app ID or options a library refuses return an error, and nothing is left configured.
class QNDApp : public std::enable_shared_from_this<QNDApp> {
 public:
  static constexpr const char* kDefaultAppName = "__QNDAPP_DEFAULT";

  [[nodiscard]] static std::optional<QNDError> configure();
  [[nodiscard]] static std::optional<QNDError> configureWithOptions(const QNDOptions& options);
  [[nodiscard]] static std::optional<QNDError> configureWithName(const std::string& name, const QNDOptions& options);

  // The default app; nothing with an error log when it is not configured.
  static std::shared_ptr<QNDApp> defaultApp();
  // The same without the log.
  static std::shared_ptr<QNDApp> defaultAppIfConfigured();
  static std::shared_ptr<QNDApp> appNamed(const std::string& name);
  // Nothing (with an error log) when no app was ever added.
  static std::optional<std::map<std::string, std::shared_ptr<QNDApp>>> allApps();
  static bool isDefaultAppConfigured();
  // Forgets every app and starts the user agent afresh.
  static void resetApps();

  // Adds a library class to every future container and names it in the user agent. A class
  // without components is a programming error (throws std::invalid_argument).
  static void registerInternalLibrary(const QNDLibraryClass& library_class, const std::string& name,
                                      const std::optional<std::string>& version = std::nullopt);
  // Names a library in the user agent; names and versions may hold letters, digits, "-", "_", ".".
  static void registerLibrary(const std::string& name, const std::string& version);
  static std::string quendaUserAgent();

  // The host calls this when the application becomes active (a heartbeat is logged).
  static void applicationDidBecomeActive();

  ~QNDApp();

  const std::string& name() const { return name_; }
  // A copy of the (locked) options.
  QNDOptions options() const { return options_; }
  bool isDefaultApp() const { return name_ == kDefaultAppName; }
  QNDComponentContainer& container() { return *container_; }
  std::shared_ptr<QNDHeartbeatLogger> heartbeatLogger() const;

  bool isDataCollectionDefaultEnabled() const;
  void setDataCollectionDefaultEnabled(bool enabled);
  void deleteApp(const std::function<void(bool)>& completion);

  // Only for tests: a fresh user agent with a fixed environment.
  static void resetUserAgentForTesting(std::map<std::string, std::string> environment);

 private:
  QNDApp(std::string name, QNDOptions options);
  static std::shared_ptr<QNDApp> make(const std::string& name, const QNDOptions& options);
  void configureCore();
  void checkExpectedBundleID() const;
  std::string dataCollectionKey() const;

  std::string name_;
  QNDOptions options_;
  std::unique_ptr<QNDComponentContainer> container_;
  std::shared_ptr<QNDHeartbeatLogger> heartbeat_logger_;
  int did_become_active_token_ = 0;
};

// Built-in libraries register themselves here before the first configure.
namespace detail {
void registerBuiltInLibraries();
}

}  // namespace kv::quenda
