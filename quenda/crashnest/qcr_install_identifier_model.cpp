#include "quenda/crashnest/qcr_install_identifier_model.h"

#include <chrono>

#include "quenda/crashnest/qcr_byte_utilities.h"
#include "quenda/crashnest/qcr_sdk_log.h"
#include "quenda/crashnest/qcr_user_defaults.h"

namespace kv::quenda {

QCRDeadlineWait QCRSteadyClockWait() {
  return [](std::unique_lock<std::mutex>& lock, std::condition_variable& condition, double seconds,
            const std::function<bool()>& done) {
    return condition.wait_for(lock, std::chrono::duration<double>(seconds), done);
  };
}

QCRInstallIdentifierModel::QCRInstallIdentifierModel(std::shared_ptr<InstallationsProtocol> installations,
                                                     QCRUserDefaults& defaults, QCRDeadlineWait wait)
    : installations_(std::move(installations)), defaults_(defaults), wait_(std::move(wait)) {
  if (auto stored = readInstallationUUID(defaults_)) {
    install_id_ = std::move(*stored);
  } else {
    QCRDebugLog("Generating Install ID");
    install_id_ = generateInstallationUUID(defaults_);
    defaults_.synchronize();
  }
}

std::string QCRInstallIdentifierModel::installID() const {
  std::lock_guard lock(mutex_);
  return install_id_;
}

void QCRInstallIdentifierModel::setInstallID(std::string install_id) {
  std::lock_guard lock(mutex_);
  install_id_ = std::move(install_id);
}

std::optional<std::string> QCRInstallIdentifierModel::readInstallationUUID(const QCRUserDefaults& defaults) {
  const auto value = defaults.objectForKey(kQCRInstallUUIDKey);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  return std::nullopt;
}

std::string QCRInstallIdentifierModel::generateInstallationUUID(QCRUserDefaults& defaults) {
  std::string uuid = QCRGenerateUUID();
  defaults.setObject(kQCRInstallUUIDKey, platform::DefaultsValue(uuid));
  return uuid;
}

bool QCRInstallIdentifierModel::regenerateInstallIDIfNeededWithBlock(
    const std::function<void(const std::string&, const std::string&)>& block) {
  // Shared with the completions, which may arrive after a time-out.
  struct Results {
    std::mutex mutex;
    std::condition_variable condition;
    std::string installation_id;
    std::string auth_token;
    bool rotated = false;
    int outstanding = 2;
    // A rotation under way uses this model: the caller does not return before it ends.
    bool rotating = false;
  };
  auto results = std::make_shared<Results>();

  installations_->authToken([results](std::optional<std::string> token, std::optional<QNDError>) {
    std::lock_guard lock(results->mutex);
    results->auth_token = token.value_or("");
    --results->outstanding;
    results->condition.notify_all();
  });
  installations_->installationID([this, results](std::optional<std::string> id, std::optional<QNDError> error) {
    std::unique_lock lock(results->mutex);
    if (results->outstanding <= 0) return;  // the caller gave up waiting and went on
    results->rotating = true;
    lock.unlock();
    const bool rotated = rotateCrashnestInstallUUIDWithIID(id, error);
    if (rotated) QCRInfoLog("Rotated Crashnest Install UUID because Quenda Install ID changed");
    lock.lock();
    results->rotating = false;
    results->installation_id = id.value_or("");
    results->rotated = rotated;
    --results->outstanding;
    results->condition.notify_all();
  });

  std::string installation_id;
  std::string auth_token;
  bool rotated = false;
  {
    std::unique_lock lock(results->mutex);
    if (!wait_(lock, results->condition, kQCRInstallationsWaitSeconds, [&] { return results->outstanding <= 0; })) {
      QCRErrorLog("Crashnest timed out while checking for Quenda Installation ID");
      results->condition.wait(lock, [&] { return !results->rotating; });
    }
    installation_id = results->installation_id;
    auth_token = results->auth_token;
    rotated = results->rotated;
    // Answers from now on find nothing left to wait for.
    results->outstanding = 0;
  }
  block(installation_id, auth_token);
  return rotated;
}

bool QCRInstallIdentifierModel::rotateCrashnestInstallUUIDWithIID(const std::optional<std::string>& iid,
                                                                  const std::optional<QNDError>& error) {
  if (const auto adid = defaults_.objectForKey(kQCRInstallLegacyADIDKey)) {
    const auto* text = std::get_if<std::string>(&*adid);
    if (text && !text->empty()) {
      defaults_.removeObjectForKey(kQCRInstallLegacyADIDKey);
      defaults_.synchronize();
    }
  }
  if (error) {
    QCRErrorLog("Failed to get Quenda Instance ID: {}", error->localizedDescription());
    return false;
  }
  if (!iid || iid->empty()) {
    QCRErrorLog("Quenda Instance ID was empty when checked for changes");
    return false;
  }
  const std::string hash = QCR256HashBytes(iid->data(), iid->size());
  std::string stored;
  if (const auto value = defaults_.objectForKey(kQCRInstallIIDHashKey)) {
    if (const auto* text = std::get_if<std::string>(&*value)) stored = *text;
  }
  if (hash == stored) return false;

  bool rotated = false;
  if (!stored.empty()) {
    QCRDebugLog("Regenerating Install ID");
    setInstallID(generateInstallationUUID(defaults_));
    rotated = true;
  }
  defaults_.setObject(kQCRInstallIIDHashKey, platform::DefaultsValue(hash));
  defaults_.synchronize();
  return rotated;
}

}  // namespace kv::quenda
