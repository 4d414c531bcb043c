/*
 * Ties the installations library into the app registry and wraps the ID controller in callback
 * methods. libraryClass describes one eagerly created, cacheable component whose factory builds a
 * QNDInstallations from the container's app. The same options check runs at configure time through
 * validate_options and again in the constructor. Each public call observes a controller promise on
 * the default promise queue and converts failures with publicDomainErrorWithError before handing
 * them on.
 */
#include "quenda/core/qnd_installations.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "quenda/core/qnd_app.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/qnd_installations_id_controller.h"

namespace kv::quenda {
namespace {

// Put in front of the option-error messages below, except the legacy-library one.
constexpr const char* kMessagePrefix = "[QuendaInstallations][I-FIS008000] ";

// Joins with ", ": {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// Every options problem is reported with the unknown code and no underlying error.
QNDError optionsError(const std::string& reason) {
  return QNDInstallationsErrorUtil::installationsErrorWithCode(kQNDInstallationsErrorCodeUnknown, reason, std::nullopt);
}

}  // namespace

QNDLibraryClass QNDInstallations::libraryClass() {
  QNDLibraryClass library;
  library.class_name = "QNDInstallations";
  library.components_to_register = [] {
    return std::vector<QNDComponent>{QNDComponent::componentWithProtocol<QNDInstallationsInstanceProvider>(
        QNDInstantiationTiming::alwaysEager,
        [](QNDComponentContainer& container, bool& is_cacheable) -> std::shared_ptr<QNDInstallationsInstanceProvider> {
          is_cacheable = true;
          auto app = container.app();
          // Without an app, the container gets no instance.
          if (!app) return nullptr;
          try {
            return std::make_shared<QNDInstallations>(*app);
          } catch (const QNDException&) {
            return nullptr;  // configure refuses such options before it gets here
          }
        })};
  };
  library.validate_options = [](const std::string& app_name, const QNDOptions& options) {
    return validateAppOptions(options, app_name);
  };
  return library;
}

void QNDInstallations::registerLibrary() {
  // Idempotent: the registries are keyed by class and library name.
  QNDClassRegistry::announce(libraryClass());
  QNDApp::registerInternalLibrary(libraryClass(), "qnd-install");
}

std::optional<QNDError> QNDInstallations::validateAppOptions(const QNDOptions& options, const std::string& app_name) {
  // The checks run in three stages, and the first stage that finds anything returns, so later
  // stages are not reached.
  std::vector<std::string> missing;
  // An empty string counts as missing, just like an absent value.
  auto absent = [](const std::optional<std::string>& value) { return !value || value->empty(); };
  if (app_name.empty()) missing.push_back("`QuendaApp.name`");
  if (absent(options.APIKey())) missing.push_back("`QuendaOptions.APIKey`");
  if (absent(options.velloranAppID())) missing.push_back("`QuendaOptions.velloranAppID`");
  if (absent(options.projectID())) missing.push_back("`QuendaOptions.projectID`");
  if (!missing.empty()) {
    return optionsError(std::string(kMessagePrefix) +
                        "Could not configure Quenda Installations due to invalid QuendaApp options. The following "
                        "parameters are nil or empty: " +
                        joined(missing) +
                        ". If you use QuendaServices-Info.plist please download the most recent version from the "
                        "Quenda Console. If you configure Quenda in code, please make sure you specify all required "
                        "parameters.");
  }

  // Stage one guarantees a non-empty key here, so front() has a character to read.
  const std::string key = *options.APIKey();
  std::vector<std::string> complaints;
  // Each rule adds at most one complaint: a 38-character key starting with B yields two, joined as
  // "API Key length must be 39 characters, API Key must start with `A`".
  if (key.size() != 39) complaints.push_back("API Key length must be 39 characters");
  if (key.front() != 'A') complaints.push_back("API Key must start with `A`");
  // Only ASCII letters, digits, '-' and '_' pass; the loop stops at the first other character, so
  // this complaint appears once.
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      complaints.push_back("API Key must contain only base64 url-safe characters characters");
      break;
    }
  }
  if (!complaints.empty()) {
    return optionsError(std::string(kMessagePrefix) +
                        "Could not configure Quenda Installations due to invalid QuendaApp options. "
                        "`QuendaOptions.APIKey` doesn't match the expected format: " +
                        joined(complaints) +
                        ". If you use QuendaServices-Info.plist please download the most recent version from the "
                        "Quenda Console. If you configure Quenda in code, please make sure you specify all required "
                        "parameters.");
  }

  // A registered QNDInstanceID class that does not respond to usesFIS makes the options unusable.
  if (auto legacy = QNDClassRegistry::lookup("QNDInstanceID"); legacy && !legacy->responds_to.count("usesFIS")) {
    return optionsError(
        "Quenda Instance ID is not compatible with Quenda 8.x+. Please remove the dependency from the app. See the "
        "documentation: https://docs.quenda.dev/installations/migration");
  }
  return std::nullopt;
}

std::shared_ptr<QNDInstallations> QNDInstallations::installations() {
  auto app = QNDApp::defaultAppIfConfigured();
  if (!app) {
    throw QNDException(kQNDInstallationsErrorDomain,
                       "The default QuendaApp instance must be configured before the defaultQuendaApp instance can be "
                       "initialized. One way to ensure this is to call `QuendaApp.configure()` in the App  Delegate's "
                       "`application(_:didFinishLaunchingWithOptions:)`.");
  }
  return installationsWithApp(*app);
}

std::shared_ptr<QNDInstallations> QNDInstallations::installationsWithApp(QNDApp& app) {
  // Gives null when the container holds no instance for the protocol, or holds one of another
  // type.
  return std::dynamic_pointer_cast<QNDInstallations>(app.container().instanceFor<QNDInstallationsInstanceProvider>());
}

QNDInstallations::QNDInstallations(QNDApp& app)
    : QNDInstallations(app.options(), app.name(), QNDInstallationsIDController::makeWithApp(app), false) {}

QNDInstallations::QNDInstallations(const QNDOptions& options, const std::string& app_name,
                                   std::shared_ptr<QNDInstallationsIDController> controller, bool prefetch_auth_token)
    : app_options_(options), app_name_(app_name), controller_(std::move(controller)) {
  // Validation comes before any use of the controller, so refused options throw without starting a
  // prefetch.
  if (auto invalid = validateAppOptions(options, app_name)) {
    throw QNDException(kQNDInstallationsErrorDomain, invalid->localizedFailureReason());
  }
  // The returned promise is discarded; only the request it starts matters.
  if (prefetch_auth_token) (void)controller_->getAuthTokenForcingRefresh(false);
}

void QNDInstallations::installationIDWithCompletion(IDCompletion completion) {
  controller_->getInstallationItem().observe(
      defaultPromiseQueue(),
      [completion](const QNDInstallationsItem& item) {
        // Completions are optional; with a null one the lookup still runs and its result is
        // dropped.
        if (completion) completion(item.quendaInstallationID, std::nullopt);
      },
      [completion](const QNDError& error) {
        if (completion) completion(std::nullopt, QNDInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}

void QNDInstallations::authTokenWithCompletion(TokenCompletion completion) {
  authTokenForcingRefresh(false, std::move(completion));
}

void QNDInstallations::authTokenForcingRefresh(bool force_refresh, TokenCompletion completion) {
  controller_->getAuthTokenForcingRefresh(force_refresh)
      .observe(
          defaultPromiseQueue(),
          [completion](const QNDInstallationsItem& item) {
            if (!completion) return;
            // A missing token or expiration on the item becomes an empty string or a default Date
            // rather than an error.
            completion(QNDInstallationsAuthTokenResult{item.authToken.token.value_or(std::string()),
                                                       item.authToken.expirationDate.value_or(Date{})},
                       std::nullopt);
          },
          [completion](const QNDError& error) {
            if (completion) completion(std::nullopt, QNDInstallationsErrorUtil::publicDomainErrorWithError(error));
          });
}

void QNDInstallations::deleteWithCompletion(DeleteCompletion completion) {
  controller_->deleteInstallation().observe(
      defaultPromiseQueue(),
      [completion](const Empty&) {
        // Success carries no value, only the absence of an error.
        if (completion) completion(std::nullopt);
      },
      [completion](const QNDError& error) {
        if (completion) completion(QNDInstallationsErrorUtil::publicDomainErrorWithError(error));
      });
}

}  // namespace kv::quenda
