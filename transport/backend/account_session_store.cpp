#include "transport/backend/account_session_store.h"

#include "transport/signalling/keychain.h"

namespace kv::backend {

const platform::SecretQuery& AccountSessionStore::sessionQuery() {
  static const platform::SecretQuery query = signalling::keychainQuery(kService, kAccount);
  return query;
}

const platform::SecretQuery& AccountSessionStore::legacyQuery() {
  static const platform::SecretQuery query = [] {
    platform::SecretQuery legacy = sessionQuery();
    legacy.protected_store = false;
    return legacy;
  }();
  return query;
}

platform::SecretStatus AccountSessionStore::saveSession(const Bytes& data) {
  // Replaced in place: a write that fails leaves the session that was stored.
  return signalling::keychainSaveReporting(data, sessionQuery(), store_).status;
}

signalling::KeychainLoadResult AccountSessionStore::loadSavedSession() {
  // A store that cannot answer may well hold the session: it is not a missing one.
  const auto unreadable = [](const signalling::KeychainLoadResult& read) {
    return read.status != platform::kSecretSuccess && !signalling::keychainMeansNoItem(read.status);
  };
  auto current = signalling::keychainLoad(sessionQuery(), store_);
  if (current.data || unreadable(current)) return current;

  auto legacy = signalling::keychainLoad(legacyQuery(), store_);
  if (!legacy.data) {
    if (!unreadable(legacy)) legacy.status = platform::kSecretItemNotFound;
    return legacy;
  }

  const auto saved = signalling::keychainSaveReporting(*legacy.data, sessionQuery(), store_);
  // Only a copy that really reached the protected store lets the legacy item go; otherwise
  // deleting it would lose the session (a fallback save writes to that very legacy item).
  if (saved.status == platform::kSecretSuccess && !saved.used_legacy_store) (void)signalling::keychainDelete(legacyQuery(), store_);
  return legacy;
}

void AccountSessionStore::deleteSavedSession() {
  (void)signalling::keychainDelete(sessionQuery(), store_);
  (void)signalling::keychainDelete(legacyQuery(), store_);
}

}  // namespace kv::backend
