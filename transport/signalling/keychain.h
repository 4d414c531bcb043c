#pragma once

// One-item secret storage for the transport module and the account service: replace an item,
// read an item, delete an item. Items are addressed by service and account on the protected
// store; a save that the protected store refuses for a missing entitlement falls back once to
// the legacy store.
//
// Every function takes the store to use; the default is the process's system store.
// None of them throws: the store's status is the result.

#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/secret_store.h"

namespace kv::signalling {

using platform::SecretQuery;
using platform::SecretStatus;

// The query of one of this module's items: service and account on the protected store.
inline SecretQuery keychainQuery(std::string service, std::string account) {
  return SecretQuery{std::move(service), std::move(account), /*protected_store=*/true};
}

struct KeychainSaveResult {
  SecretStatus status = platform::kSecretSuccess;
  // True when the protected store refused for a missing entitlement and the item went to the
  // legacy store instead (`status` is then the legacy store's).
  bool used_legacy_store = false;
};

// Replaces the item's value with `data` in place, adding the item when there is none (the
// store's replace): a save that fails leaves the value that was there. When the protected store
// refuses with kSecretMissingEntitlement, the save runs once more on the legacy store and its
// outcome is returned.
KeychainSaveResult keychainSaveReporting(const Bytes& data, const SecretQuery& query,
                                         platform::SecretStore& store = platform::systemSecretStore());

// As keychainSaveReporting, giving the status only.
inline SecretStatus keychainSave(const Bytes& data, const SecretQuery& query,
                                 platform::SecretStore& store = platform::systemSecretStore()) {
  return keychainSaveReporting(data, query, store).status;
}

struct KeychainLoadResult {
  std::optional<Bytes> data;  // present exactly when status is success
  SecretStatus status = platform::kSecretSuccess;
};

// Whether a read's status means there is no such item (a missing entitlement reads as none),
// as opposed to a store that could not answer, which may well hold it.
inline bool keychainMeansNoItem(SecretStatus status) {
  return status == platform::kSecretItemNotFound || status == platform::kSecretMissingEntitlement;
}

// Reads one item: (data, success), or (nothing, the store's status), e.g. kSecretItemNotFound.
KeychainLoadResult keychainLoad(const SecretQuery& query, platform::SecretStore& store = platform::systemSecretStore());

// Deletes one item; kSecretItemNotFound when there was none.
SecretStatus keychainDelete(const SecretQuery& query, platform::SecretStore& store = platform::systemSecretStore());

}  // namespace kv::signalling
