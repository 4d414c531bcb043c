#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bytes.h"

namespace kv::platform {

// Status codes of secret-store operations. The numbers are the ones stored records and
// callers already compare against; keep them.
using SecretStatus = std::int32_t;
inline constexpr SecretStatus kSecretSuccess = 0;
inline constexpr SecretStatus kSecretItemNotFound = -25300;
inline constexpr SecretStatus kSecretDuplicateItem = -25299;
inline constexpr SecretStatus kSecretMissingEntitlement = -34018;
// The store itself could not be reached or written (I/O error, service gone).
inline constexpr SecretStatus kSecretIoError = -36;
// The store is locked and stayed so: the person dismissed its unlock (or new-password) prompt.
// The items in it are kept; asking again later may find it unlocked.
inline constexpr SecretStatus kSecretLocked = -128;
// The service behind the store went away while a call waited on it (a keyring daemon that ended
// or was replaced mid-prompt): the call was given up, and the items are as the service left
// them. The next call asks the service that answers then.
inline constexpr SecretStatus kSecretServiceGone = -25291;

// One generic-password item: a service and an account name. `protected_store` selects the
// preferred (data-protection) store; false addresses the legacy store that older builds
// wrote to. The two stores hold separate items.
struct SecretQuery {
  std::string service;
  std::string account;
  bool protected_store = true;
};

// The keychain stand-in: a store of small secret items addressed by service + account.
// Every operation is synchronous and may be called from any thread. A keyring that is locked
// asks the person to unlock it and holds the call until they answer, however long that takes:
// call it off the interface thread; once the person dismisses such a prompt, calls ask nothing
// more (a locked keyring is kSecretLocked at once) until askAgain(). A call whose service leaves
// while it waits is given up at once (kSecretServiceGone), and so are later calls that would ask
// the person, until askAgain(); no call ever holds up the next for a service that is gone. A
// locked item is never reported as a missing one.
class SecretStore {
 public:
  // Where the items are kept, for advice that fits it: files of this program, or a desktop
  // keyring that the person unlocks with a password of their own.
  enum class Kind { files, keyring };

  virtual ~SecretStore() = default;

  virtual Kind kind() const { return Kind::files; }

  // Adds an item. kSecretDuplicateItem when it already exists (the old value stays).
  virtual SecretStatus add(const SecretQuery& query, const Bytes& value) = 0;
  // Gives the item `value`, adding it when there is none. The change is made in place, in one
  // step: whatever fails (the store, a prompt the person dismisses), the item keeps the value it
  // had; never is there a moment without it.
  virtual SecretStatus replace(const SecretQuery& query, const Bytes& value) = 0;
  // Reads an item. kSecretItemNotFound when there is none; `value` is untouched then.
  virtual SecretStatus copy(const SecretQuery& query, Bytes& value) = 0;
  // Deletes an item. kSecretItemNotFound when there was none.
  virtual SecretStatus remove(const SecretQuery& query) = 0;

  // For the program's end: a call waiting for the person (an unlock prompt) or for the service
  // gives up at once, and every later call fails (kSecretIoError) without asking anything. A
  // prompt on screen is left to the person, never withdrawn: withdrawing one can take a keyring
  // daemon down, and with it every other program's unlocked keyrings; answering it later only
  // unlocks their keyring. The items stay as they were. May be called from any thread; stores
  // that never wait do nothing.
  virtual void cancelWaits() {}
  // The person acted anew (created an invitation, signed in, approved a viewer): a keyring they
  // left locked by dismissing its prompt may ask once more. Stores that never ask do nothing.
  virtual void askAgain() {}
};

// The desktop's Secret Service when one answers on the session bus, otherwise a file store
// under the user's data directory. Created on first use; lives for the process.
// KESTRELVANE_SECRET_BACKEND=file or =secret-service forces the choice, and
// KESTRELVANE_DATA_DIR moves the file store to $KESTRELVANE_DATA_DIR/secrets.
SecretStore& systemSecretStore();

}  // namespace kv::platform
