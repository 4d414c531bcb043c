#pragma once

#include <mutex>

#include "platform/secret_store.h"

namespace kv::platform {

// Secret items in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret, in
// its default collection. Items carry the attributes "service", "account" and "store"
// ("protected" or "legacy") under the schema "dev.kestrelvane.Secret"; the value is kept as
// standard Base64 text, which every Secret Service stores faithfully.
//
// Items are found by their attributes whatever the keyring knows of the schema name (a keyring
// loaded locked from its file knows none for its locked items); once unlocked, only those
// carrying the schema name are ours. Items are written with the name, as older builds did.
// A locked item or collection is asked to be unlocked, and the call waits for the person's
// answer to the service's prompt; a dismissed prompt is kSecretLocked and changes nothing.
// `add` creates an item only where none is found, and never replaces one (the service has no
// "add only if absent": it looks first, and creates without its replace option); before it
// creates one, every locked collection is unlocked and looked at again, so that no keyring
// still keeps the item where no search sees it. Calls in this
// process are serialised so that check holds here. Any other failure to reach or use the
// service (no service, D-Bus errors) is kSecretIoError; a stored value that is not valid
// Base64 reads as kSecretIoError too, and is left in place. Service and account names that are
// not UTF-8, or hold NUL, cannot be attributes: kSecretIoError.
class SecretStoreLibsecret : public SecretStore {
 public:
  SecretStatus add(const SecretQuery& query, const Bytes& value) override;
  SecretStatus copy(const SecretQuery& query, Bytes& value) override;
  SecretStatus remove(const SecretQuery& query) override;
  Kind kind() const override { return Kind::keyring; }

 private:
  std::mutex mutex_;
};

// Whether a Secret Service is running on (or can be started by) the session bus. Looks only
// at an existing bus (never launches one) and gives up within about a second.
bool secretServiceAvailable();

}  // namespace kv::platform
