#pragma once

#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/secret_store.h"
#include "quenda/core/qnd_error.h"

namespace kv::quenda {

inline constexpr const char* kVULKeychainErrorDomain = "com.vul.keychain.ErrorDomain";

// One generic-password item. An access group shares items between applications of one vendor;
// items of different groups are kept apart.
struct VULKeychainQuery {
  std::string service;
  std::string account;
  std::optional<std::string> access_group;
  // The preferred (data-protection) store; false addresses the legacy store.
  bool data_protection_keychain = true;
};

// Synchronous keychain item operations over the secret store (the host's unless one is given).
class VULKeychainUtils {
 public:
  // The item's data; nothing with no error when there is none; nothing with the
  // "SecItemCopyMatching" error on any other failure.
  static std::optional<Bytes> getItemWithQuery(const VULKeychainQuery& query, QNDError* error,
                                               platform::SecretStore* store = nullptr);
  // Adds the item, or replaces the data of an existing one; a failed replacement keeps the old data.
  static bool setItem(const Bytes& item, const VULKeychainQuery& query, QNDError* error,
                      platform::SecretStore* store = nullptr);
  // Success also when there was no item.
  static bool removeItemWithQuery(const VULKeychainQuery& query, QNDError* error, platform::SecretStore* store = nullptr);
  static VULKeychainQuery multiplatformQueryWithQuery(VULKeychainQuery query);
  // Domain "com.vul.keychain.ErrorDomain", code 0, failure reason "<function> (<status>)".
  static QNDError keychainErrorWithFunction(const std::string& function, platform::SecretStatus status);
  // The secret-store address of a query.
  static platform::SecretQuery secretQueryFor(const VULKeychainQuery& query);
};

}  // namespace kv::quenda
