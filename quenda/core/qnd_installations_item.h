#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "platform/date.h"
#include "quenda/core/qnd_error.h"
#include "quenda/core/result.h"
#include "quenda/core/vul_keychain_storage.h"

namespace kv::quenda {

enum QNDInstallationsRegistrationStatus : long {
  kQNDInstallationsStatusUnknown = 0,
  kQNDInstallationsStatusUnregistered = 1,
  kQNDInstallationsStatusRegistered = 2,
};

enum QNDInstallationsAuthTokenStatus : long {
  kQNDInstallationsAuthTokenStatusUnknown = 0,
  kQNDInstallationsAuthTokenStatusTokenOK = 1,
};

inline constexpr long kQNDInstallationsStorageVersion = 1;

// An auth token as it is kept with the installation.
struct QNDInstallationsStoredAuthToken {
  long status = kQNDInstallationsAuthTokenStatusUnknown;
  std::optional<std::string> token;
  std::optional<Date> expirationDate;

  bool operator==(const QNDInstallationsStoredAuthToken&) const = default;

  nlohmann::json toJson() const;
  // Nothing for a form that cannot be read; a newer storage version is read field by field
  // after a warning.
  static std::optional<QNDInstallationsStoredAuthToken> fromJson(const nlohmann::json& json);
};

// The archived form of an installation (without its app ID and name, which form the key).
class QNDInstallationsStoredItem : public VULArchivable {
 public:
  std::optional<std::string> quendaInstallationID;
  std::optional<std::string> refreshToken;
  QNDInstallationsStoredAuthToken authToken;
  long registrationStatus = kQNDInstallationsStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  Result<Bytes> archive() const override;
  static Result<VULKeychainStorage::Object> unarchive(const Bytes& bytes);
};

// The installation record of one (app ID, app name).
struct QNDInstallationsItem {
  std::string appID;
  std::string quendaAppName;
  std::string quendaInstallationID;
  std::optional<std::string> refreshToken;
  QNDInstallationsStoredAuthToken authToken;
  long registrationStatus = kQNDInstallationsStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  QNDInstallationsItem(std::string app_id, std::string app_name)
      : appID(std::move(app_id)), quendaAppName(std::move(app_name)) {}

  bool operator==(const QNDInstallationsItem&) const = default;

  // The record's storage key: the app ID, "+", then the app name with "%" and "+" escaped, so two
  // different (ID, name) pairs never share a key.
  std::string identifier() const { return identifierWithAppID(appID, quendaAppName); }
  static std::string identifierWithAppID(const std::string& app_id, const std::string& app_name);

  std::shared_ptr<QNDInstallationsStoredItem> storedItem() const;
  void updateWithStoredItem(const QNDInstallationsStoredItem& stored);

  // Every complaint at once; the error (code 0) lists them.
  bool isValid(QNDError* error = nullptr) const;

  // A new FID: 22 URL-safe characters starting with "c", "d", "e" or "f".
  static std::string generateFID();

  // A registration answer, received at `date`: a registered copy with the answer's refresh token,
  // auth token and (when it sends one) FID.
  Result<QNDInstallationsItem> registeredInstallationWithJSONData(const Bytes& data, Date date) const;
  // A generate-token answer received at `date`.
  static Result<QNDInstallationsStoredAuthToken> authTokenWithGenerateTokenAPIJSONData(const Bytes& data, Date date);
  // One auth-token object: "token" and "expiresIn" (seconds, with an optional "s" unit letter).
  static Result<QNDInstallationsStoredAuthToken> authTokenWithJSONDict(const nlohmann::json& dict, Date date);
};

}  // namespace kv::quenda
