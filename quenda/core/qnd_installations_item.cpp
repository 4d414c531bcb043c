/*
 * Converts installation records between three forms: their in-memory form, the JSON kept in secure
 * storage, and the JSON answers of the registration and token services. QNDInstallationsItem
 * carries the app ID and name that form its storage key. storedItem and updateWithStoredItem move
 * the remaining fields to and from QNDInstallationsStoredItem, whose archive and unarchive do the
 * JSON encoding; the auth token is nested through its own toJson and fromJson. Service answers are
 * parsed into a new registered item or a fresh auth token whose expiry is the receipt date plus
 * the stated lifetime. Each stored form carries a storage version, and a newer one is still read
 * after a warning.
 */
#include "quenda/core/qnd_installations_item.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/encoding.h"
#include "platform/json_text.h"
#include "quenda/core/qnd_installations_errors.h"
#include "quenda/core/qnd_logger.h"

namespace kv::quenda {
namespace {


// A present value of another type counts as absent, the same as a missing key.
std::optional<std::string> optionalString(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only integer JSON numbers count; a floating value such as 2.0, or a string, falls back just like
// a missing key.
long integerOr(const nlohmann::json& json, const char* key, long fallback) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_number_integer()) return fallback;
  return static_cast<long>(found->get<std::int64_t>());
}

// Input that fails to parse, or that parses to an array or a scalar, gives nothing.
std::optional<nlohmann::json> parseObject(const Bytes& data) {
  auto json = platform::parseJsonText(data);
  if (json && json->is_object()) return json;
  return std::nullopt;
}

std::string escapedAppName(const std::string& name) {
  // The predicate rejects only '%' and '+', so those are the characters escaped. This keeps the
  // '+' that joins the app ID and name from appearing inside the name part.
  return platform::percentEncode(name, [](unsigned char c) { return c != '%' && c != '+'; });
}

}  // namespace

nlohmann::json QNDInstallationsStoredAuthToken::toJson() const {
  nlohmann::json json = {{"status", status}, {"storageVersion", kQNDInstallationsStorageVersion}};
  if (token) json["token"] = *token;
  // The date is written as seconds since the Date reference point.
  if (expirationDate) json["expirationDate"] = expirationDate->since_reference;
  return json;
}

std::optional<QNDInstallationsStoredAuthToken> QNDInstallationsStoredAuthToken::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  // A missing version is taken as the current one. A newer version only logs, and the fields below
  // are read by the same names either way.
  const long version = integerOr(json, "storageVersion", kQNDInstallationsStorageVersion);
  if (version > kQNDInstallationsStorageVersion) {
    QNDLogWarning(kQNDInstallationsLogService, "I-FIS004000",
                  "QNDInstallationsStoredAuthToken was encoded by a newer coder version {}. Current coder version is "
                  "{}. Some auth token data may be lost.",
                  version, kQNDInstallationsStorageVersion);
  }
  QNDInstallationsStoredAuthToken token;
  token.status = integerOr(json, "status", kQNDInstallationsAuthTokenStatusUnknown);
  token.token = optionalString(json, "token");
  // A non-numeric or non-finite expiration is dropped, leaving the token without a date rather
  // than failing the decode.
  if (auto found = json.find("expirationDate"); found != json.end() && found->is_number()) {
    const double seconds = found->get<double>();
    if (std::isfinite(seconds)) token.expirationDate = Date{seconds};
  }
  return token;
}

Result<Bytes> QNDInstallationsStoredItem::archive() const {
  nlohmann::json json = {{"registrationStatus", registrationStatus},
                         {"authToken", authToken.toJson()},
                         {"storageVersion", kQNDInstallationsStorageVersion}};
  if (quendaInstallationID) json["quendaInstallationID"] = *quendaInstallationID;
  if (refreshToken) json["refreshToken"] = *refreshToken;
  if (IIDDefaultToken) json["IIDDefaultToken"] = *IIDDefaultToken;
  try {
    // nlohmann::json::dump throws on strings that are not valid UTF-8; that becomes a
    // serialization error instead of propagating.
    return bytesOf(json.dump());
  } catch (const nlohmann::json::exception&) {
    return QNDInstallationsErrorUtil::JSONSerializationError();
  }
}

Result<VULKeychainStorage::Object> QNDInstallationsStoredItem::unarchive(const Bytes& bytes) {
  auto json = parseObject(bytes);
  if (!json) return QNDInstallationsErrorUtil::JSONSerializationError();
  const long version = integerOr(*json, "storageVersion", kQNDInstallationsStorageVersion);
  if (version > kQNDInstallationsStorageVersion) {
    QNDLogWarning(kQNDInstallationsLogService, "I-FIS003000",
                  "QNDInstallationsStoredItem was encoded by a newer coder version {}. Current coder version is {}. "
                  "Some installation data may be lost.",
                  version, kQNDInstallationsStorageVersion);
  }
  auto item = std::make_shared<QNDInstallationsStoredItem>();
  item->quendaInstallationID = optionalString(*json, "quendaInstallationID");
  item->refreshToken = optionalString(*json, "refreshToken");
  item->IIDDefaultToken = optionalString(*json, "IIDDefaultToken");
  item->registrationStatus = integerOr(*json, "registrationStatus", kQNDInstallationsStatusUnknown);
  // A missing authToken leaves the default unknown-status token, but one that is present and not
  // an object fails the whole record.
  if (auto token = json->find("authToken"); token != json->end()) {
    auto decoded = QNDInstallationsStoredAuthToken::fromJson(*token);
    if (!decoded) return QNDInstallationsErrorUtil::JSONSerializationError();
    item->authToken = *decoded;
  }
  return VULKeychainStorage::Object(std::move(item));
}

std::string QNDInstallationsItem::identifierWithAppID(const std::string& app_id, const std::string& app_name) {
  return app_id + "+" + escapedAppName(app_name);
}

std::shared_ptr<QNDInstallationsStoredItem> QNDInstallationsItem::storedItem() const {
  auto stored = std::make_shared<QNDInstallationsStoredItem>();
  stored->quendaInstallationID = quendaInstallationID;
  stored->refreshToken = refreshToken;
  stored->authToken = authToken;
  stored->registrationStatus = registrationStatus;
  stored->IIDDefaultToken = IIDDefaultToken;
  return stored;
}

void QNDInstallationsItem::updateWithStoredItem(const QNDInstallationsStoredItem& stored) {
  // A stored item without an ID yields an empty string, which isValid then reports.
  quendaInstallationID = stored.quendaInstallationID.value_or(std::string());
  refreshToken = stored.refreshToken;
  authToken = stored.authToken;
  registrationStatus = stored.registrationStatus;
  IIDDefaultToken = stored.IIDDefaultToken;
}

// Every rule is checked and every failure collected. For example, an item with an empty appID and
// Registered status but no refresh token gets both complaints, joined by ", ".
bool QNDInstallationsItem::isValid(QNDError* error) const {
  std::vector<std::string> complaints;
  if (appID.empty()) complaints.push_back("`appID` must not be empty");
  if (quendaAppName.empty()) complaints.push_back("`quendaAppName` must not be empty");
  if (quendaInstallationID.empty()) complaints.push_back("`quendaInstallationID` must not be empty");
  if (registrationStatus == kQNDInstallationsStatusUnknown) complaints.push_back("invalid `registrationStatus`");
  // A registered installation must additionally have the refresh token, the auth token string and
  // its expiry set.
  if (registrationStatus == kQNDInstallationsStatusRegistered) {
    if (!refreshToken) complaints.push_back("registered installation must have non-empty `refreshToken`");
    if (!authToken.token) complaints.push_back("registered installation must have non-empty `authToken.token`");
    if (!authToken.expirationDate) {
      complaints.push_back("registered installation must have non-empty `authToken.expirationDate`");
    }
  }
  if (complaints.empty()) return true;
  // The error is built only when the caller asks for it; the boolean is the result either way.
  if (error) {
    std::string joined;
    for (const auto& complaint : complaints) joined += (joined.empty() ? "" : ", ") + complaint;
    *error = QNDInstallationsErrorUtil::installationsErrorWithCode(
        kQNDInstallationsErrorCodeUnknown, "QNDInstallationsItem validation errors: " + joined, std::nullopt);
  }
  return false;
}

std::string QNDInstallationsItem::generateFID() {
  const platform::Uuid uuid = platform::Uuid::random();
  // For a 16-byte UUID this is 17 bytes. The leading byte's top four bits are 0111 and its low
  // four come from the UUID's last byte; the UUID itself follows.
  Bytes bytes(1 + uuid.bytes.size());
  bytes[0] = static_cast<std::uint8_t>(0x70 | (uuid.bytes[15] & 0x0F));
  std::copy(uuid.bytes.begin(), uuid.bytes.end(), bytes.begin() + 1);
  // 17 bytes encode to 24 characters ending in one '='. Keeping the first 22 (132 of the 136 bits)
  // drops the padding, so no '=' survives.
  std::string text = platform::base64Encode(bytes);
  for (char& c : text) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  return text.substr(0, 22);
}

Result<QNDInstallationsStoredAuthToken> QNDInstallationsItem::authTokenWithJSONDict(const nlohmann::json& dict,
                                                                                     Date date) {
  const auto token = optionalString(dict, "token");
  if (!token || token->empty()) {
    return QNDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken.token");
  }
  const auto expires_in = optionalString(dict, "expiresIn");
  if (!expires_in || expires_in->empty()) {
    return QNDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken.expiresIn");
  }
  // Durations come as seconds with the unit letter ("604800s"); only that letter is dropped.
  std::string number = *expires_in;
  // Only a single trailing 's' is removed. For example, "604800s" becomes 604800 seconds, so a
  // token received at date D expires seven days after D.
  if (number.back() == 's') number.pop_back();
  const char* begin = number.c_str();
  char* end = nullptr;
  double seconds = std::strtod(begin, &end);
  // strtod parses a leading number and ignores the rest, so "12x" gives 12. Text with no number,
  // such as "abc" or a bare "s", gives 0, and the token then expires at the receipt date.
  if (end == begin) seconds = 0;
  // strtod accepts "inf" and "nan"; both are rejected here and reported as a missing field.
  if (!std::isfinite(seconds)) {
    return QNDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken.expiresIn");
  }
  QNDInstallationsStoredAuthToken parsed;
  parsed.status = kQNDInstallationsAuthTokenStatusTokenOK;
  parsed.token = *token;
  parsed.expirationDate = date.adding(seconds);
  return parsed;
}

Result<QNDInstallationsItem> QNDInstallationsItem::registeredInstallationWithJSONData(const Bytes& data,
                                                                                     Date date) const {
  // Parsing runs in a lambda so that every early error return passes through the single logging
  // step below.
  auto parse = [&]() -> Result<QNDInstallationsItem> {
    auto json = parseObject(data);
    if (!json) return QNDInstallationsErrorUtil::JSONSerializationError();
    const auto refresh = optionalString(*json, "refreshToken");
    if (!refresh || refresh->empty()) {
      return QNDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("refreshToken");
    }
    const auto auth = json->find("authToken");
    if (auth == json->end() || !auth->is_object()) {
      return QNDInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken");
    }
    auto token = authTokenWithJSONDict(*auth, date);
    if (!token.ok()) return token.error();
    // The new item copies only the app ID and name from this one; the IID default token is not
    // carried over.
    QNDInstallationsItem registered(appID, quendaAppName);
    const auto fid = optionalString(*json, "fid");
    // A missing or empty "fid" keeps this item's current installation ID.
    registered.quendaInstallationID = fid && !fid->empty() ? *fid : quendaInstallationID;
    registered.refreshToken = *refresh;
    registered.authToken = token.value();
    registered.registrationStatus = kQNDInstallationsStatusRegistered;
    return registered;
  };
  Result<QNDInstallationsItem> outcome = parse();
  if (outcome.ok()) {
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001007", "QNDInstallationsItem parsed successfully.");
  } else {
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001006", "Failed to parse QNDInstallationsItem: {}.", outcome.error().localizedDescription());
  }
  return outcome;
}

Result<QNDInstallationsStoredAuthToken> QNDInstallationsItem::authTokenWithGenerateTokenAPIJSONData(const Bytes& data,
                                                                                                     Date date) {
  auto json = parseObject(data);
  // Here the answer's top-level object is itself the auth-token object, whereas the registration
  // answer nests it under "authToken".
  Result<QNDInstallationsStoredAuthToken> outcome =
      json ? authTokenWithJSONDict(*json, date)
           : Result<QNDInstallationsStoredAuthToken>(QNDInstallationsErrorUtil::JSONSerializationError());
  if (outcome.ok()) {
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001009", "QNDInstallationsStoredAuthToken parsed successfully.");
  } else {
    QNDLogDebug(kQNDInstallationsLogService, "I-FIS001008", "Failed to parse QNDInstallationsStoredAuthToken: {}.",
                outcome.error().localizedDescription());
  }
  return outcome;
}

}  // namespace kv::quenda
