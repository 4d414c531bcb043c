#pragma once

// The one secret-store item that keeps the account session across launches: service
// "dev.kestrelvane.account.v1", account "quenda", on the protected store. Builds that wrote it
// to the legacy store have it moved over on the first load.

#include <optional>

#include "platform/bytes.h"
#include "platform/secret_store.h"
#include "transport/signalling/keychain.h"

namespace kv::backend {

// What the person is told when a session is stored but its store could not be read: a keyring
// left locked, or any other store that did not answer. The session stays stored either way.
inline constexpr const char* kSignInInLockedKeyring =
    "Your sign-in is kept in the keyring, which stayed locked. Unlock it when it asks, then create an invitation "
    "again to sign back in.";
inline constexpr const char* kSignInUnreadable =
    "Your saved sign-in could not be read just now. It is kept; create an invitation again to try once more.";
// The same when the keyring's service went away while it held the read (its daemon ended).
inline constexpr const char* kSignInKeyringStopped =
    "The keyring stopped answering, so your saved sign-in could not be read. It is kept; create an invitation again "
    "to sign back in.";

// The sentence for a saved session that the store could not read with `status`.
inline const char* unreadSessionText(platform::SecretStatus status) {
  if (status == platform::kSecretLocked) return kSignInInLockedKeyring;
  return status == platform::kSecretServiceGone ? kSignInKeyringStopped : kSignInUnreadable;
}

class AccountSessionStore {
 public:
  static constexpr const char* kService = "dev.kestrelvane.account.v1";
  static constexpr const char* kAccount = "quenda";

  explicit AccountSessionStore(platform::SecretStore& store) : store_(store) {}

  static const platform::SecretQuery& sessionQuery();
  // The same item on the legacy store.
  static const platform::SecretQuery& legacyQuery();

  // Replaces the stored session with `data`. A write that fails leaves the previous item as it
  // was. Returns the store's status of the write.
  platform::SecretStatus saveSession(const Bytes& data);
  // The stored session: from the protected store, else from the legacy store, in which case it
  // is copied to the protected store and removed from the legacy one (the legacy item stays
  // when the copy could not be written). Nothing stored: kSecretItemNotFound. A store that
  // cannot be read (a keyring left locked, a service that does not answer) gives its status
  // and nothing else: the item is still there, and neither store is touched.
  signalling::KeychainLoadResult loadSavedSession();
  // Removes the item from both stores.
  void deleteSavedSession();

 private:
  platform::SecretStore& store_;
};

}  // namespace kv::backend
