/*
 * Keeps each account's list blob as one secret-store item under a fixed service, with the account
 * as the item's account. A load treats not-found and missing-entitlement statuses as no blob and
 * throws on any other failure, while save and remove discard their status.
 */
#include "transport/signalling/account_list_store.h"

#include "transport/signalling/keychain.h"

namespace kv::signalling {

std::optional<Bytes> KeychainBlobStorage::load(const std::string& account) {
  const auto result = keychainLoad(keychainQuery(service_, account), store_);
  if (result.data) return result.data;
  if (result.status == platform::kSecretItemNotFound || result.status == platform::kSecretMissingEntitlement)
    return std::nullopt;
  throw TransportError::keychain(result.status);
}

void KeychainBlobStorage::save(const Bytes& blob, const std::string& account) {
  (void)keychainSave(blob, keychainQuery(service_, account), store_);
}

void KeychainBlobStorage::remove(const std::string& account) {
  (void)keychainDelete(keychainQuery(service_, account), store_);
}

}  // namespace kv::signalling
