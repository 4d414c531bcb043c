#pragma once

#include <atomic>
#include <mutex>

// GIO's cancellation object (gio/gio.h), without its header here.
typedef struct _GCancellable GCancellable;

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
// answer to the service's prompt; a dismissed prompt is kSecretLocked and changes nothing. Only
// a keyring holding an item with our attributes, or the default collection an item is created
// in, is ever asked: never an unrelated keyring. `add` creates an item only where none is found,
// and never replaces one (the service has no "add only if absent": it looks first, and creates
// without its replace option); `replace` sets the found item's value in place, or creates it in
// the default collection. Calls in this process are serialised so that check holds here. Any
// other failure to reach or use the service (no service, D-Bus errors, a call cancelled by
// cancelWaits) is kSecretIoError; a stored value that is not valid Base64 reads as kSecretIoError
// too, and is left in place. Service and account names that are not UTF-8, or hold NUL, cannot
// be attributes: kSecretIoError.
//
// One prompt per thing the person does: once they dismiss a prompt, no call asks again (a locked
// keyring reads as kSecretLocked at once) until askAgain says they acted anew.
class SecretStoreLibsecret : public SecretStore {
 public:
  SecretStoreLibsecret();
  ~SecretStoreLibsecret() override;
  SecretStoreLibsecret(const SecretStoreLibsecret&) = delete;
  SecretStoreLibsecret& operator=(const SecretStoreLibsecret&) = delete;

  SecretStatus add(const SecretQuery& query, const Bytes& value) override;
  SecretStatus replace(const SecretQuery& query, const Bytes& value) override;
  SecretStatus copy(const SecretQuery& query, Bytes& value) override;
  SecretStatus remove(const SecretQuery& query) override;
  Kind kind() const override { return Kind::keyring; }
  void cancelWaits() override;
  void askAgain() override;

 private:
  // Runs `call` with the service and what it may ask of the person, and keeps a dismissal.
  template <typename Call>
  SecretStatus withService(Call call);

  std::mutex mutex_;
  // A prompt was dismissed since the person last acted: nothing asks until askAgain.
  std::atomic<bool> prompt_dismissed_{false};
  // Every call's; cancelled for good by cancelWaits.
  GCancellable* cancellable_;
};

// Whether a Secret Service is running on (or can be started by) the session bus. Looks only
// at an existing bus (never launches one) and gives up within about a second.
bool secretServiceAvailable();

}  // namespace kv::platform
