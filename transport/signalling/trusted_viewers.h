#pragma once

// The viewers the user approved, one list per account, kept in the secret store; and the
// request a verified viewer raises before it is approved.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire_json.h"
#include "platform/bytes.h"
#include "platform/date.h"
#include "platform/secret_store.h"
#include "transport/signalling/account_list_store.h"

namespace kv::signalling {

// A verified viewer asking to be let in: its display name and raw Ed25519 identity key.
struct PairingRequest {
  std::string name;
  Bytes identity;

  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// One approved viewer. JSON: {"approved_at":<seconds since 2001>,"identity":"<Base64>","name":…},
// all keys required.
struct TrustedViewer {
  Bytes identity;
  std::string name;
  Date approved_at;

  core::Json toJson() const;
  static TrustedViewer fromJson(const core::Json& json);

  friend bool operator==(const TrustedViewer&, const TrustedViewer&) = default;
};

inline constexpr const char* kTrustedViewersService = "dev.kestrelvane.transport.trusted-viewers.v1";

// Approved viewers per account. Nothing here throws: an unreadable list reads as empty, and
// write failures leave the list as it was. A list that cannot be *read* (other than "no item")
// is never overwritten, so a passing store failure cannot wipe the approvals.
// Used from one thread (the main loop).
class TrustedViewers {
 public:
  using Storage = AccountBlobStorage;
  // One secret-store item per account: service kTrustedViewersService, account = the account.
  class KeychainStorage : public KeychainBlobStorage {
   public:
    explicit KeychainStorage(platform::SecretStore& store = platform::systemSecretStore())
        : KeychainBlobStorage(kTrustedViewersService, store) {}
  };

  explicit TrustedViewers(std::shared_ptr<Storage> storage);

  // The account's list in stored order; empty when none is stored or it cannot be read.
  std::vector<TrustedViewer> viewers(const std::string& account) const;
  // False for a key that is not 32 bytes (the store is not read then).
  bool isTrusted(const Bytes& identity, const std::string& account) const;
  // Puts the viewer at the end of the list with `now` as its approval date, replacing an entry
  // with the same key. A key that is not 32 bytes, or a list that cannot be read, changes nothing.
  void trust(const PairingRequest& request, const std::string& account, Date now);
  // Drops every entry with this key and writes the list back (also when nothing matched). A
  // list that cannot be read changes nothing.
  void remove(const Bytes& identity, const std::string& account);

 private:
  std::shared_ptr<Storage> storage_;
};

}  // namespace kv::signalling
