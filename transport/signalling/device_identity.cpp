#include "transport/signalling/device_identity.h"

#include "platform/log.h"
#include "transport/signalling/identity_code.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

// Stores a new item where none was found, without the delete that a replacing save starts
// with: a delete here could remove the key another process created a moment ago, and both
// processes would then go on with different identities. Without it, the slower creator gets
// "duplicate item" and reads the winner's key. The legacy fallback matches keychainSave.
SecretStatus addNewItem(const Bytes& data, const SecretQuery& query, platform::SecretStore& store) {
  const SecretStatus status = store.add(query, data);
  if (status == platform::kSecretMissingEntitlement && query.protected_store) {
    SecretQuery legacy = query;
    legacy.protected_store = false;
    return store.add(legacy, data);
  }
  return status;
}

Ed25519PrivateKey loadOrCreate(platform::SecretStore& store, bool may_retry_duplicate) {
  const SecretQuery query = identityQuery();
  const auto stored = keychainLoad(query, store);
  if (stored.data) return Ed25519PrivateKey::fromRaw(*stored.data);
  if (!keychainMeansNoItem(stored.status)) throw TransportError::keychain(stored.status);

  SecretQuery legacy_query = query;
  legacy_query.protected_store = false;
  const auto legacy = keychainLoad(legacy_query, store);
  if (legacy.data) {
    auto key = Ed25519PrivateKey::fromRaw(*legacy.data);  // a bad item throws; nothing is touched
    // Delete the legacy copy only once the protected store holds the key. When the protected
    // store is refused, the save lands in the legacy store again, and deleting it then would
    // lose the identity.
    const auto saved = keychainSaveReporting(*legacy.data, query, store);
    if (saved.status == platform::kSecretSuccess && !saved.used_legacy_store) (void)keychainDelete(legacy_query, store);
    return key;
  }

  auto key = Ed25519PrivateKey::generate();
  const SecretStatus status = addNewItem(key.raw(), query, store);
  if (status == platform::kSecretSuccess) return key;
  if (status == platform::kSecretDuplicateItem && may_retry_duplicate) return loadOrCreate(store, false);
  throw TransportError::keychain(status);
}

}  // namespace

const char* identityAdvice(const platform::SecretStore& store, bool damaged) {
  if (store.kind() == platform::SecretStore::Kind::files) return kNewIdentityAdvice;
  return damaged ? kKeyringDamagedIdentityAdvice : kKeyringIdentityAdvice;
}

Ed25519PrivateKey loadOrCreateIdentityKey(platform::SecretStore& store) { return loadOrCreate(store, true); }

std::optional<std::string> thisDeviceIdentityCode(platform::SecretStore& store) {
  try {
    return IdentityCode::make(loadOrCreateIdentityKey(store).publicKey().raw());
  } catch (const std::exception& e) {
    platform::logWarning("signalling", "this device's identity key could not be read: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace kv::signalling
