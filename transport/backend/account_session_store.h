#pragma once

// The one secret-store item that keeps the account session across launches: service
// "dev.kestrelvane.account.v1", account "quenda", on the protected store. Builds that wrote it
// to the legacy store have it moved over on the first load.

#include <optional>

#include "platform/bytes.h"
#include "platform/secret_store.h"

namespace kv::backend {

class AccountSessionStore {
 public:
  static constexpr const char* kService = "dev.kestrelvane.account.v1";
  static constexpr const char* kAccount = "quenda";

  explicit AccountSessionStore(platform::SecretStore& store) : store_(store) {}

  static const platform::SecretQuery& sessionQuery();
  // The same item on the legacy store.
  static const platform::SecretQuery& legacyQuery();

  // Replaces the stored session with `data`. A write that fails leaves the previous item in
  // place (it is put back when the replace had already removed it). Returns the store's status
  // of the write.
  platform::SecretStatus saveSession(const Bytes& data);
  // The stored session: from the protected store, else from the legacy store, in which case it
  // is copied to the protected store and removed from the legacy one (the legacy item stays
  // when the copy could not be written).
  std::optional<Bytes> loadSavedSession();
  // Removes the item from both stores.
  void deleteSavedSession();

 private:
  platform::SecretStore& store_;
};

}  // namespace kv::backend
