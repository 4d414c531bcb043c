#include "transport/signalling/keychain.h"

namespace kv::signalling {

KeychainSaveResult keychainSaveReporting(const Bytes& data, const SecretQuery& query, platform::SecretStore& store) {
  const SecretStatus status = store.replace(query, data);
  if (status == platform::kSecretMissingEntitlement && query.protected_store) {
    SecretQuery legacy = query;
    legacy.protected_store = false;
    return KeychainSaveResult{store.replace(legacy, data), /*used_legacy_store=*/true};
  }
  return KeychainSaveResult{status, false};
}

KeychainLoadResult keychainLoad(const SecretQuery& query, platform::SecretStore& store) {
  Bytes value;
  const SecretStatus status = store.copy(query, value);
  if (status != platform::kSecretSuccess) return KeychainLoadResult{std::nullopt, status};
  return KeychainLoadResult{std::move(value), status};
}

SecretStatus keychainDelete(const SecretQuery& query, platform::SecretStore& store) { return store.remove(query); }

}  // namespace kv::signalling
