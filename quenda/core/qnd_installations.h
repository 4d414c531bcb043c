#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/date.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/qnd_library.h"
#include "quenda/core/qnd_options.h"

namespace kv::quenda {

class QNDApp;
class QNDInstallationsIDController;

// The protocol under which each app's container keeps its installations instance.
class QNDInstallationsInstanceProvider {
 public:
  static constexpr const char* kQNDProtocolName = "QNDInstallationsInstanceProvider";
  virtual ~QNDInstallationsInstanceProvider() = default;
};

// An auth token as callers receive it.
struct QNDInstallationsAuthTokenResult {
  std::string authToken;
  Date expirationDate;
};

// Per configured app: a stable installation identifier (FID) and a short-lived auth token from
// the installations service. Completions run on the promise library's default queue; failures
// arrive as errors of the domain "com.quenda.installations".
class QNDInstallations : public QNDInstallationsInstanceProvider {
 public:
  using IDCompletion = std::function<void(std::optional<std::string> fid, std::optional<QNDError> error)>;
  using TokenCompletion =
      std::function<void(std::optional<QNDInstallationsAuthTokenResult> result, std::optional<QNDError> error)>;
  using DeleteCompletion = std::function<void(std::optional<QNDError> error)>;

  // The library as the app registry sees it (name "qnd-install", one eager component).
  static QNDLibraryClass libraryClass();
  // Registers the library with QNDApp (again: harmless).
  static void registerLibrary();

  // The instance of the default app. Without a default app: throws QNDException
  // ("com.quenda.installations").
  static std::shared_ptr<QNDInstallations> installations();
  static std::shared_ptr<QNDInstallations> installationsWithApp(QNDApp& app);

  // The options' problems (missing values, a malformed API key, an incompatible legacy library);
  // nothing when they are usable.
  static std::optional<QNDError> validateAppOptions(const QNDOptions& options, const std::string& app_name);

  // Throws QNDException ("com.quenda.installations") for options validateAppOptions refuses.
  explicit QNDInstallations(QNDApp& app);
  QNDInstallations(const QNDOptions& options, const std::string& app_name,
                   std::shared_ptr<QNDInstallationsIDController> controller, bool prefetch_auth_token);

  void installationIDWithCompletion(IDCompletion completion);
  void authTokenWithCompletion(TokenCompletion completion);
  void authTokenForcingRefresh(bool force_refresh, TokenCompletion completion);
  void deleteWithCompletion(DeleteCompletion completion);

  const std::string& appName() const { return app_name_; }
  const QNDOptions& appOptions() const { return app_options_; }

 private:
  QNDOptions app_options_;
  std::string app_name_;
  std::shared_ptr<QNDInstallationsIDController> controller_;
};

}  // namespace kv::quenda
