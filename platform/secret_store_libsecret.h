#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// libsecret's service object (libsecret/secret.h), without its header here.
typedef struct _SecretService SecretService;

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
// other failure to reach or use the service (no service, D-Bus errors, a call given up by
// cancelWaits) is kSecretIoError; a stored value that is not valid Base64 reads as kSecretIoError
// too, and is left in place. Service and account names that are not UTF-8, or hold NUL, cannot
// be attributes: kSecretIoError.
//
// One prompt per thing the person does: once they dismiss a prompt, no call asks again (a locked
// keyring reads as kSecretLocked at once) until askAgain says they acted anew.
//
// Each call runs on a thread of its own while the caller watches the owner of the service's bus
// name: a call whose service leaves the bus (the daemon ended, or another took its name) is left
// at once, kSecretServiceGone, and so is its prompt; calls that would ask the person are
// kSecretServiceGone too until askAgain. The next call connects to the service afresh, as does
// any call that finds a new owner since the last. A call left behind asks nothing more once the
// call it is blocked in returns. Nothing here ever withdraws a prompt (the service's Dismiss):
// GNOME Keyring 42 aborts on it while it unlocks a keyring.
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

  // What one call may ask of the person, and whether the store has given it up.
  struct Asking;

 private:
  // One call in flight, shared with the thread that makes it (which may outlive the store).
  struct Call;
  // A call's work. It owns what it uses, since it may outlive its caller.
  using Work = std::function<SecretStatus(SecretService*, Asking&)>;

  // Runs `work` with the service on a thread of its own, and waits for it until it is done, its
  // service leaves the bus, or cancelWaits. Keeps a dismissal.
  SecretStatus withService(Work work);

  // Held for the whole of a call, so that the store's check-then-write steps hold here.
  std::mutex mutex_;
  // Why nothing asks until the person acts anew (askAgain).
  enum class Quiet { no, dismissed, service_left };
  std::atomic<Quiet> quiet_{Quiet::no};
  // The service's owner on the bus at the end of the last call that was not given up.
  std::string last_owner_;
  // Set for good by cancelWaits.
  std::atomic<bool> ended_{false};
  std::mutex waiting_mutex_;
  std::shared_ptr<Call> waiting_;  // the call in flight, woken by cancelWaits
};

// Whether a Secret Service is running on (or can be started by) the session bus. Looks only
// at an existing bus (never launches one) and gives up within about a second.
bool secretServiceAvailable();

}  // namespace kv::platform
