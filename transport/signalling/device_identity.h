#pragma once

#include <optional>
#include <string>

// This device's long-lived Ed25519 identity, kept in the secret store and created on first use.

#include "platform/secret_store.h"
#include "transport/signalling/ed25519.h"
#include "transport/signalling/keychain.h"

namespace kv::signalling {

inline constexpr const char* kIdentityService = "dev.kestrelvane.transport.identity.v1";
inline constexpr const char* kIdentityAccount = "ed25519";

// What to do about a stored identity key that cannot be read or is damaged, for every message
// that names one kept in a file.
inline constexpr const char* kNewIdentityAdvice =
    "Move it aside and start again: a new key is made, and viewers that paired before pair again.";
// The same for a key kept in a desktop keyring: one that did not answer (left locked, its
// prompt dismissed, or not running), and one whose item holds no valid key.
inline constexpr const char* kKeyringIdentityAdvice =
    "Nothing in the keyring was changed: unlock the keyring when it asks for its password (or choose one when it "
    "asks to create it), then create an invitation again.";
// A keyring whose service went away while it held the read (its daemon ended mid-prompt); the
// advice for a key that did not answer follows it.
inline constexpr const char* kIdentityKeyringStopped =
    "The keyring stopped answering, so this device's identity key could not be read.";
inline constexpr const char* kKeyringDamagedIdentityAdvice =
    "Delete the item \"Kestrelvane: dev.kestrelvane.transport.identity.v1 (ed25519)\" in the keyring and start "
    "again: a new key is made, and viewers that paired before pair again.";

// The advice that fits where `store` keeps the key, for a key that is `damaged` or that could
// not be read at all.
const char* identityAdvice(const platform::SecretStore& store, bool damaged);

// The identity item on the protected store.
inline SecretQuery identityQuery() { return keychainQuery(kIdentityService, kIdentityAccount); }

// This device's identity key. Reads the store on every call (nothing is cached):
// - a stored key is returned; one that is not a valid 32-byte key throws its CryptoError and
//   the item is left alone;
// - a key found only in the legacy store is copied to the protected store, and the legacy copy
//   is deleted only when that copy really landed in the protected store;
// - otherwise a new key is made and added. The add never replaces an item: if another process
//   stored its key meanwhile (duplicate item), that key is read instead, once; a second
//   duplicate is a keychain error.
// Throws TransportError(keychain, status) when the store cannot be read (other than "not
// found" / "missing entitlement") or a new key cannot be stored.
Ed25519PrivateKey loadOrCreateIdentityKey(platform::SecretStore& store = platform::systemSecretStore());

// This device's identity code (IdentityCode::make of its identity key); nothing when the key
// cannot be read or created.
std::optional<std::string> thisDeviceIdentityCode(platform::SecretStore& store = platform::systemSecretStore());

}  // namespace kv::signalling
