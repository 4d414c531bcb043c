#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenda/core/promise.h"
#include "quenda/core/qnd_installations_api_service.h"
#include "quenda/core/qnd_installations_backoff_controller.h"
#include "quenda/core/qnd_installations_iid_store.h"
#include "quenda/core/qnd_installations_item.h"
#include "quenda/core/qnd_installations_single_operation_promise_cache.h"
#include "quenda/core/qnd_installations_store.h"

namespace kv::quenda {

class QNDApp;

inline constexpr const char* kQNDInstallationIDDidChangeNotification = "QNDInstallationIDDidChangeNotification";

// Orders every installations operation of one app as a chain of promises: read the stored
// installation or make and save a new one, register it, refresh its token when it is about to
// expire, delete it. Each operation runs at most once at a time; callers during a run share its
// outcome.
class QNDInstallationsIDController : public std::enable_shared_from_this<QNDInstallationsIDController> {
 public:
  // A token with less than this many seconds left is refreshed before it is handed out.
  static constexpr double kTokenExpirationThreshold = 3600;
  // After a 401 or 404 answer the installation is made anew and the operation restarts, at most
  // this many times (a service that rejects every new installation would otherwise loop for ever).
  static constexpr int kDefaultMaxRecoveryRestarts = 2;

  struct Parts {
    std::shared_ptr<QNDInstallationsStore> installations_store;
    std::shared_ptr<QNDInstallationsAPIService> api_service;
    std::shared_ptr<QNDInstallationsIIDStore> iid_store;
    std::shared_ptr<QNDInstallationsIIDTokenStore> iid_token_store;
    std::shared_ptr<QNDInstallationsBackoffControllerProtocol> backoff_controller;
    // The current date for token expiry; the system clock unless given.
    std::function<Date()> now;
    int max_recovery_restarts = kDefaultMaxRecoveryRestarts;
  };

  // The parts an app's options call for: keychain service
  // "com.quenda.QNDInstallations.installations.<app ID>", the host's service addresses.
  static std::shared_ptr<QNDInstallationsIDController> makeWithApp(QNDApp& app);
  static std::shared_ptr<QNDInstallationsIDController> make(std::string app_id, std::string app_name, Parts parts);

  // The stored installation, or a new unregistered one (registration then starts in the background).
  Promise<QNDInstallationsItem> getInstallationItem();
  // A registered installation whose token has at least an hour left (or a new token when forced).
  Promise<QNDInstallationsItem> getAuthTokenForcingRefresh(bool force_refresh);
  // Deletes the installation at the service (when registered) and here.
  Promise<Empty> deleteInstallation();

  const std::string& appID() const { return app_id_; }
  const std::string& appName() const { return app_name_; }

 private:
  QNDInstallationsIDController(std::string app_id, std::string app_name, Parts parts);
  void makeCaches();

  Promise<QNDInstallationsItem> createGetInstallationItemPromise();
  Promise<QNDInstallationsItem> getStoredInstallation();
  Promise<QNDInstallationsItem> createAndSaveFID();
  Promise<QNDInstallationsItem> migrateOrGenerateInstallation();
  Promise<QNDInstallationsItem> installationWithValidAuthToken(bool force_refresh, int restarts_left);
  Promise<QNDInstallationsItem> registerInstallationIfNeeded(const QNDInstallationsItem& item);
  Promise<QNDInstallationsItem> refreshAuthTokenForInstallation(const QNDInstallationsItem& item);
  Promise<QNDInstallationsItem> regenerateFIDOnRefreshTokenErrorIfNeeded(const QNDError& error, int restarts_left);
  Promise<Empty> createDeleteInstallationPromise();
  Promise<QNDInstallationsItem> sendDeleteInstallationRequestIfNeeded(const QNDInstallationsItem& item);
  Promise<Empty> deleteInstallationLocally(const QNDInstallationsItem& item);
  std::optional<Promise<QNDInstallationsItem>> mostRecentInstallationOperation();
  void updateBackoffWithSuccess(bool success, const std::optional<QNDError>& error);
  bool tokenNeedsRefresh(const QNDInstallationsItem& item) const;
  bool isDefaultApp() const;
  void postFIDDidChangeNotification() const;

  std::string app_id_;
  std::string app_name_;
  Parts parts_;
  std::unique_ptr<QNDInstallationsSingleOperationPromiseCache<QNDInstallationsItem>> get_installation_cache_;
  std::unique_ptr<QNDInstallationsSingleOperationPromiseCache<QNDInstallationsItem>> auth_token_cache_;
  std::unique_ptr<QNDInstallationsSingleOperationPromiseCache<QNDInstallationsItem>> auth_token_forcing_refresh_cache_;
  std::unique_ptr<QNDInstallationsSingleOperationPromiseCache<Empty>> delete_installation_cache_;
};

}  // namespace kv::quenda
