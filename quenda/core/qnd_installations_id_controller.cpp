/*
 * Runs one app's installation lifecycle as promise chains on the default promise queue. Each
 * public operation goes through a single-operation cache, so concurrent callers share one pending
 * run. Getting the installation reads the store; otherwise it migrates the legacy IID (default app
 * only) or generates a fresh FID, and saves the result. Getting a token builds on that: it
 * registers when needed, refreshes when less than an hour is left, and after a 401 or 404 deletes
 * the local installation and restarts a bounded number of times. Service calls are gated by the
 * backoff controller and report their HTTP outcomes to it, and every FID change is announced by a
 * notification.
 */
#include "quenda/core/qnd_installations_id_controller.h"

#include "quenda/core/promise_combine.h"
#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/qnd_logger.h"
#include "quenda/core/qnd_notification_center.h"

namespace kv::quenda {
namespace {

using Item = QNDInstallationsItem;
using ItemPromise = Promise<QNDInstallationsItem>;

// Every continuation in this file runs on this one shared queue.
platform::Executor& queue() { return defaultPromiseQueue(); }

}  // namespace

// Missing options become empty strings here; nothing is validated at this point, so a bad key only
// shows up as a failed service answer.
std::shared_ptr<QNDInstallationsIDController> QNDInstallationsIDController::makeWithApp(QNDApp& app) {
  const QNDOptions options = app.options();
  const std::string app_id = options.velloranAppID().value_or(std::string());
  Parts parts;
  auto keychain = std::make_shared<VULKeychainStorage>("com.quenda.QNDInstallations.installations." + app_id);
  parts.installations_store = std::make_shared<QNDInstallationsStore>(keychain, options.appGroupID());
  parts.api_service = std::make_shared<QNDInstallationsAPIService>(
      options.APIKey().value_or(std::string()), options.projectID().value_or(std::string()), app.heartbeatLogger(),
      QNDInstallationsAPIService::Settings::fromHost());
  parts.iid_store = std::make_shared<QNDInstallationsIIDStore>();
  parts.iid_token_store = std::make_shared<QNDInstallationsIIDTokenStore>(options.VCMSenderID().value_or(std::string()));
  parts.backoff_controller = std::make_shared<QNDInstallationsBackoffController>();
  return make(app_id, app.name(), std::move(parts));
}

std::shared_ptr<QNDInstallationsIDController> QNDInstallationsIDController::make(std::string app_id,
                                                                                 std::string app_name, Parts parts) {
  // A missing clock falls back to the system clock; every other part is used exactly as given.
  if (!parts.now) parts.now = QNDRealCurrentDate;
  // Created with new because the constructor is private. The caches are made only after a
  // shared_ptr owns the controller, because makeCaches needs weak_from_this.
  std::shared_ptr<QNDInstallationsIDController> controller(
      new QNDInstallationsIDController(std::move(app_id), std::move(app_name), std::move(parts)));
  controller->makeCaches();
  return controller;
}

QNDInstallationsIDController::QNDInstallationsIDController(std::string app_id, std::string app_name, Parts parts)
    : app_id_(std::move(app_id)), app_name_(std::move(app_name)), parts_(std::move(parts)) {}

// Each cache gets a factory that it runs when it needs a new promise. Once the controller is
// destroyed, the factory rejects instead of touching it.
void QNDInstallationsIDController::makeCaches() {
  // The handlers hold the controller weakly: a cache never keeps its controller alive.
  std::weak_ptr<QNDInstallationsIDController> weak = weak_from_this();
  auto gone = [] {
    return ItemPromise::rejected(QNDInstallationsErrorUtil::installationsErrorWithCode(
        kQNDInstallationsErrorCodeUnknown, "The installations component is gone.", std::nullopt));
  };
  get_installation_cache_ = std::make_unique<QNDInstallationsSingleOperationPromiseCache<Item>>([weak, gone] {
    auto self = weak.lock();
    return self ? self->createGetInstallationItemPromise() : gone();
  });
  auth_token_cache_ = std::make_unique<QNDInstallationsSingleOperationPromiseCache<Item>>([weak, gone] {
    auto self = weak.lock();
    // Both token caches start from the full restart budget. Restarts call
    // installationWithValidAuthToken directly, so they never pass through a cache again.
    return self ? self->installationWithValidAuthToken(false, self->parts_.max_recovery_restarts) : gone();
  });
  auth_token_forcing_refresh_cache_ = std::make_unique<QNDInstallationsSingleOperationPromiseCache<Item>>([weak, gone] {
    auto self = weak.lock();
    return self ? self->installationWithValidAuthToken(true, self->parts_.max_recovery_restarts) : gone();
  });
  // A lambda of its own, because this cache yields Empty and the item-typed gone() does not fit.
  delete_installation_cache_ = std::make_unique<QNDInstallationsSingleOperationPromiseCache<Empty>>([weak] {
    auto self = weak.lock();
    if (self) return self->createDeleteInstallationPromise();
    return Promise<Empty>::rejected(QNDInstallationsErrorUtil::installationsErrorWithCode(
        kQNDInstallationsErrorCodeUnknown, "The installations component is gone.", std::nullopt));
  });
}

ItemPromise QNDInstallationsIDController::getInstallationItem() {
  return get_installation_cache_->getExistingPendingOrCreateNewPromise();
}

ItemPromise QNDInstallationsIDController::getAuthTokenForcingRefresh(bool force_refresh) {
  // While a forced refresh is pending, callers who do not force one join it too, since its new
  // token satisfies them as well. Otherwise they share the ordinary run.
  if (force_refresh || auth_token_forcing_refresh_cache_->getExistingPendingPromise()) {
    return auth_token_forcing_refresh_cache_->getExistingPendingOrCreateNewPromise();
  }
  return auth_token_cache_->getExistingPendingOrCreateNewPromise();
}

Promise<Empty> QNDInstallationsIDController::deleteInstallation() {
  return delete_installation_cache_->getExistingPendingOrCreateNewPromise();
}

// --- Get installation -------------------------------------------------------------------------

ItemPromise QNDInstallationsIDController::createGetInstallationItemPromise() {
  QNDLogDebug(kQNDInstallationsLogService, "I-FIS002000", "{}, appName: {}", "-[QNDInstallationsIDController createGetInstallationItemPromise]",
              app_name_);
  auto self = shared_from_this();
  // Any failure to read a usable stored item, whether missing, rejected by the store or invalid,
  // falls through to creating and saving a new installation.
  return getStoredInstallation()
      .recover(queue(), [self](const QNDError&) { return self->createAndSaveFID(); })
      .then(queue(), [self](const Item& item) {
        // Registers a fresh installation in the background; nobody waits for it here.
        (void)self->getAuthTokenForcingRefresh(false);
        return item;
      });
}

ItemPromise QNDInstallationsIDController::getStoredInstallation() {
  // The stored item is validated again, so a partial or corrupted record is treated like no
  // record.
  return parts_.installations_store->installationForAppID(app_id_, app_name_)
      .then(queue(), [](const Item& item) -> Result<Item> {
        QNDError error;
        if (item.isValid(&error)) return item;
        QNDLogWarning(kQNDInstallationsLogService, "I-FIS002004", "Stored installation validation error: {}", error.localizedDescription());
        return error;
      });
}

ItemPromise QNDInstallationsIDController::createAndSaveFID() {
  auto self = shared_from_this();
  // The item is returned only after the save succeeds. A failed save rejects the whole operation
  // and posts no notification.
  return migrateOrGenerateInstallation().then(queue(), [self](const Item& item) {
    return self->parts_.installations_store->saveInstallation(item).then(queue(), [self, item](const Empty&) {
      self->postFIDDidChangeNotification();
      return item;
    });
  });
}

ItemPromise QNDInstallationsIDController::migrateOrGenerateInstallation() {
  Item fresh(app_id_, app_name_);
  fresh.quendaInstallationID = Item::generateFID();
  fresh.registrationStatus = kQNDInstallationsStatusUnregistered;
  // Only the default app may inherit a legacy IID, and only when both legacy stores are present.
  if (!isDefaultApp() || !parts_.iid_store || !parts_.iid_token_store) return ItemPromise::resolved(fresh);
  std::vector<PromiseInput<std::string>> legacy{parts_.iid_store->existingIID(),
                                                parts_.iid_token_store->existingIIDDefaultToken()};
  const std::string app_id = app_id_, app_name = app_name_;
  // Both the IID and its default token must resolve, and values[0] and values[1] follow the order
  // of the legacy list. If either one rejects, the freshly generated item is used instead.
  return all(queue(), legacy)
      .then(queue(),
            [app_id, app_name](const std::vector<std::string>& values) {
              Item migrated(app_id, app_name);
              migrated.quendaInstallationID = values[0];
              migrated.IIDDefaultToken = values[1];
              migrated.registrationStatus = kQNDInstallationsStatusUnregistered;
              return migrated;
            })
      .recover(queue(), [fresh](const QNDError&) { return fresh; });
}

// --- Valid token ------------------------------------------------------------------------------

ItemPromise QNDInstallationsIDController::installationWithValidAuthToken(bool force_refresh, int restarts_left) {
  QNDLogDebug(kQNDInstallationsLogService, "I-FIS002001",
              "-[QNDInstallationsIDController installationWithValidAuthTokenForcingRefresh:{}], appName: {}",
              force_refresh ? 1 : 0, app_name_);
  auto self = shared_from_this();
  return getInstallationItem()
      .then(queue(), [self](const Item& item) { return self->registerInstallationIfNeeded(item); })
      .then(queue(),
            [self, force_refresh](const Item& item) {
              // A forced call always asks for a new token; otherwise tokenNeedsRefresh decides
              // from the expiry date.
              if (force_refresh || self->tokenNeedsRefresh(item)) return self->refreshAuthTokenForInstallation(item);
              return ItemPromise::resolved(item);
            })
      .recover(queue(), [self, restarts_left](const QNDError& error) {
        return self->regenerateFIDOnRefreshTokenErrorIfNeeded(error, restarts_left);
      });
}

bool QNDInstallationsIDController::tokenNeedsRefresh(const Item& item) const {
  // Without an expiry date there is no usable token yet.
  if (!item.authToken.expirationDate) return true;
  // For example, a token with 3599 s left is below the 3600 s threshold and is refreshed; one with
  // exactly 3600 s left is kept.
  const double left = item.authToken.expirationDate->since_reference - parts_.now().since_reference;
  // NaN (a broken clock) counts as expired as well.
  return !(left >= kTokenExpirationThreshold);
}

ItemPromise QNDInstallationsIDController::registerInstallationIfNeeded(const Item& item) {
  // A registered item skips the service call and the backoff check entirely.
  if (item.registrationStatus == kQNDInstallationsStatusRegistered) return ItemPromise::resolved(item);
  if (!parts_.backoff_controller->isNextRequestAllowed()) {
    return ItemPromise::rejected(QNDInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  // Kept to detect whether the service assigned a different FID.
  const std::string sent_fid = item.quendaInstallationID;
  return parts_.api_service->registerInstallation(item)
      .catchError(queue(),
                  [self](const QNDError& error) {
                    self->updateBackoffWithSuccess(false, error);
                    if (QNDInstallationsErrorUtil::doesRegistrationErrorRequireConfigChange(error)) {
                      QNDLogError(kQNDInstallationsLogService, "I-FIS002003",
                                  "Quenda Installation registration failed for app with name: {}, error:\n{}\nPlease "
                                  "make sure you use valid QuendaService-Info.plist",
                                  self->app_name_, error.localizedFailureReason());
                    }
                  })
      .then(queue(), [self, sent_fid](const Item& registered) {
        self->updateBackoffWithSuccess(true, std::nullopt);
        return self->parts_.installations_store->saveInstallation(registered).then(
            queue(), [self, sent_fid, registered](const Empty&) {
              // The notification goes out only when the FID changed, and only after the new item
              // is saved.
              if (registered.quendaInstallationID != sent_fid) self->postFIDDidChangeNotification();
              return registered;
            });
      });
}

ItemPromise QNDInstallationsIDController::refreshAuthTokenForInstallation(const Item& item) {
  if (!parts_.backoff_controller->isNextRequestAllowed()) {
    return ItemPromise::rejected(QNDInstallationsErrorUtil::backoffIntervalWaitError());
  }
  auto self = shared_from_this();
  return parts_.api_service->refreshAuthTokenForInstallation(item)
      .then(queue(),
            [self](const Item& refreshed) {
              // Backoff is reset as soon as the service answers, before the save, so a failing
              // save still rejects the result without blocking later requests.
              self->updateBackoffWithSuccess(true, std::nullopt);
              return self->parts_.installations_store->saveInstallation(refreshed).then(
                  queue(), [refreshed](const Empty&) { return refreshed; });
            })
      .catchError(queue(), [self](const QNDError& error) {
        // Only errors carrying an HTTP status are reported; a failure before the service answered
        // leaves the backoff as it was.
        if (QNDInstallationsErrorUtil::httpStatusOf(error)) self->updateBackoffWithSuccess(false, error);
      });
}

ItemPromise QNDInstallationsIDController::regenerateFIDOnRefreshTokenErrorIfNeeded(const QNDError& error,
                                                                                   int restarts_left) {
  // A 401 or 404 means the service no longer knows this installation. Any other error, or an
  // exhausted budget, passes through unchanged. With the default budget of 2, the token operation
  // runs at most three times: the first try plus two restarts.
  const bool unknown_installation =
      QNDInstallationsErrorUtil::isAPIError(error, 401) || QNDInstallationsErrorUtil::isAPIError(error, 404);
  if (!unknown_installation || restarts_left <= 0) return ItemPromise::rejected(error);
  auto self = shared_from_this();
  // The service no longer knows this installation: forget it and start again with a new one.
  return getInstallationItem()
      .then(queue(), [self](const Item& item) { return self->deleteInstallationLocally(item); })
      .then(queue(), [self, restarts_left](const Empty&) {
        // Restarts without forcing and with one restart fewer. With the stored item removed, the
        // next getInstallationItem creates a new FID.
        return self->installationWithValidAuthToken(false, restarts_left - 1);
      });
}

// 400 and 403 block requests for a day. 401 and 404 leave the backoff untouched, because recovery
// makes a new installation instead. Any other status, 500 included, counts as recoverable.
void QNDInstallationsIDController::updateBackoffWithSuccess(bool success, const std::optional<QNDError>& error) {
  using Type = QNDInstallationsBackoffEventType;
  if (success) {
    parts_.backoff_controller->registerEvent(Type::success);
    return;
  }
  // A failure without an error records nothing.
  if (!error) return;
  const auto status = QNDInstallationsErrorUtil::httpStatusOf(*error);
  if (!status) return;  // transport, parsing and validation failures are not the service's answer
  if (*status == 400 || *status == 403) {
    parts_.backoff_controller->registerEvent(Type::unrecoverableFailure);
  } else if (*status != 401 && *status != 404) {
    parts_.backoff_controller->registerEvent(Type::recoverableFailure);
  }
}

// --- Delete -----------------------------------------------------------------------------------

Promise<Empty> QNDInstallationsIDController::createDeleteInstallationPromise() {
  QNDLogDebug(kQNDInstallationsLogService, "I-FIS002002", "{}, appName: {}", "-[QNDInstallationsIDController createDeleteInstallationPromise]",
              app_name_);
  auto self = shared_from_this();
  // Deletion waits for a pending get or token run so that it removes what that run produced. It
  // prefers the forced token run, then the plain one, then a pending get. With none pending it
  // reads the store, and a missing or invalid stored item rejects the deletion.
  ItemPromise start = mostRecentInstallationOperation().value_or(getStoredInstallation());
  return start.then(queue(), [self](const Item& item) { return self->sendDeleteInstallationRequestIfNeeded(item); })
      .then(queue(), [self](const Item& item) { return self->deleteInstallationLocally(item); });
}

std::optional<ItemPromise> QNDInstallationsIDController::mostRecentInstallationOperation() {
  if (auto forced = auth_token_forcing_refresh_cache_->getExistingPendingPromise()) return forced;
  if (auto token = auth_token_cache_->getExistingPendingPromise()) return token;
  if (auto get = get_installation_cache_->getExistingPendingPromise()) return get;
  return std::nullopt;
}

ItemPromise QNDInstallationsIDController::sendDeleteInstallationRequestIfNeeded(const Item& item) {
  // An installation that was never registered is only removed locally.
  if (item.registrationStatus != kQNDInstallationsStatusRegistered) return ItemPromise::resolved(item);
  return parts_.api_service->deleteInstallation(item).recover(queue(), [item](const QNDError& error) -> Result<Item> {
    // Already gone at the service: what we wanted.
    if (QNDInstallationsErrorUtil::isAPIError(error, 404)) return item;
    return error;
  });
}

Promise<Empty> QNDInstallationsIDController::deleteInstallationLocally(const Item& item) {
  auto self = shared_from_this();
  // Removes the record under the app ID and name stored in the item itself.
  return parts_.installations_store->removeInstallationForAppID(item.appID, item.quendaAppName)
      .then(queue(),
            [self](const Empty&) {
              // Only the default app clears the legacy IID, the same condition under which
              // migration reads it.
              if (self->isDefaultApp() && self->parts_.iid_store) return self->parts_.iid_store->deleteExistingIID();
              return Promise<Empty>::resolved(Empty{});
            })
      .then(queue(), [self](const Empty&) {
        // Posted after every local deletion, including the one that precedes a recovery restart.
        self->postFIDDidChangeNotification();
        return Empty{};
      });
}

bool QNDInstallationsIDController::isDefaultApp() const { return app_name_ == QNDApp::kDefaultAppName; }

void QNDInstallationsIDController::postFIDDidChangeNotification() const {
  // The payload maps the notification name to the app name, so listeners can tell which app's FID
  // changed.
  QNDNotificationCenter::defaultCenter().post(
      QNDNotification{kQNDInstallationIDDidChangeNotification, "", {{kQNDInstallationIDDidChangeNotification, app_name_}}});
}

}  // namespace kv::quenda
