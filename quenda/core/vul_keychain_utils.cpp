/*
 * Runs synchronous get, set and remove operations for keychain-style queries against a secret
 * store. It turns each status into an error named after the keychain function that the step stands
 * for. A null store argument resolves to the host's secret store. When neither is available, each
 * operation fails at once with an I/O status error.
 */
#include "quenda/core/vul_keychain_utils.h"

#include "quenda/core/qnd_host_info.h"

namespace kv::quenda {
namespace {

// An explicitly given store always wins over the host's.
platform::SecretStore* resolve(platform::SecretStore* store) {
  if (store) return store;
  return QNDCurrentHostInfo()->secret_store;
}

}  // namespace

platform::SecretQuery VULKeychainUtils::secretQueryFor(const VULKeychainQuery& query) {
  platform::SecretQuery secret;
  // The group becomes part of the service, after a separator no service name of ours contains.
  secret.service = query.access_group && !query.access_group->empty() ? query.service + "\x1f" + *query.access_group
                                                                       : query.service;
  // The account passes unchanged, and the data-protection flag selects the protected store.
  secret.account = query.account;
  secret.protected_store = query.data_protection_keychain;
  return secret;
}

QNDError VULKeychainUtils::keychainErrorWithFunction(const std::string& function, platform::SecretStatus status) {
  // For example, function "SecItemAdd" with status 7 gives the failure reason "SecItemAdd (7)".
  return QNDError::withFailureReason(kVULKeychainErrorDomain, 0, function + " (" + std::to_string(status) + ")");
}

std::optional<Bytes> VULKeychainUtils::getItemWithQuery(const VULKeychainQuery& query, QNDError* error,
                                                        platform::SecretStore* store) {
  platform::SecretStore* secrets = resolve(store);
  if (!secrets) {
    QNDSetError(error, keychainErrorWithFunction("SecItemCopyMatching", platform::kSecretIoError));
    return std::nullopt;
  }
  Bytes data;
  const platform::SecretStatus status = secrets->copy(secretQueryFor(query), data);
  if (status == platform::kSecretSuccess) return data;
  // Not found is the only failure left without an error; callers read it as absence.
  if (status != platform::kSecretItemNotFound) QNDSetError(error, keychainErrorWithFunction("SecItemCopyMatching", status));
  return std::nullopt;
}

bool VULKeychainUtils::setItem(const Bytes& item, const VULKeychainQuery& query, QNDError* error,
                               platform::SecretStore* store) {
  platform::SecretStore* secrets = resolve(store);
  if (!secrets) {
    QNDSetError(error, keychainErrorWithFunction("SecItemAdd", platform::kSecretIoError));
    return false;
  }
  const platform::SecretQuery secret = secretQueryFor(query);
  Bytes existing;
  // The lookup's status decides between adding a new item and replacing an existing one.
  const platform::SecretStatus lookup = secrets->copy(secret, existing);
  // Any lookup failure other than not found stops before writing and is reported under
  // SecItemCopyMatching.
  if (lookup != platform::kSecretSuccess && lookup != platform::kSecretItemNotFound) {
    QNDSetError(error, keychainErrorWithFunction("SecItemCopyMatching", lookup));
    return false;
  }
  if (lookup == platform::kSecretItemNotFound) {
    const platform::SecretStatus added = secrets->add(secret, item);
    if (added == platform::kSecretSuccess) return true;
    QNDSetError(error, keychainErrorWithFunction("SecItemAdd", added));
    return false;
  }
  // An existing item is updated in place: a failed update leaves it as it was.
  const platform::SecretStatus updated = secrets->replace(secret, item);
  if (updated == platform::kSecretSuccess) return true;
  QNDSetError(error, keychainErrorWithFunction("SecItemUpdate", updated));
  return false;
}

bool VULKeychainUtils::removeItemWithQuery(const VULKeychainQuery& query, QNDError* error,
                                           platform::SecretStore* store) {
  platform::SecretStore* secrets = resolve(store);
  if (!secrets) {
    QNDSetError(error, keychainErrorWithFunction("SecItemDelete", platform::kSecretIoError));
    return false;
  }
  const platform::SecretStatus status = secrets->remove(secretQueryFor(query));
  // Not found counts as success, so removing twice succeeds both times.
  if (status == platform::kSecretSuccess || status == platform::kSecretItemNotFound) return true;
  QNDSetError(error, keychainErrorWithFunction("SecItemDelete", status));
  return false;
}

// Only the store flag is forced; service, account and group are unchanged.
VULKeychainQuery VULKeychainUtils::multiplatformQueryWithQuery(VULKeychainQuery query) {
  query.data_protection_keychain = true;
  return query;
}

}  // namespace kv::quenda
