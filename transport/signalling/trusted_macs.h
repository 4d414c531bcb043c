#pragma once

// The viewer role's memory of the Macs it paired with, by Mac identifier and identity key, and
// the verdict for a Mac seen again.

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

// One trusted Mac. JSON keys "id" (always upper case), "identity" (Base64), "name",
// "trusted_at" (seconds since 2001); all required.
struct TrustedMac {
  std::string id;
  Bytes identity;
  std::string name;
  Date trusted_at;

  core::Json toJson() const;
  static TrustedMac fromJson(const core::Json& json);

  friend bool operator==(const TrustedMac&, const TrustedMac&) = default;
};

// The verdict on a Mac seen again.
struct MacIdentityCheck {
  enum class Kind {
    changed,      // known identifier, other key; `previous` is the stored key
    first_mac,    // no Mac trusted yet for this account
    known,        // known key (under this identifier, or another one)
    new_mac,      // other Macs are trusted, but not this identifier nor this key
    unavailable,  // the list could not be read
  };

  Kind kind = Kind::unavailable;
  Bytes previous;  // only for `changed`

  static MacIdentityCheck changed(Bytes previous) { return {Kind::changed, std::move(previous)}; }
  static MacIdentityCheck firstMac() { return {Kind::first_mac, {}}; }
  static MacIdentityCheck known() { return {Kind::known, {}}; }
  static MacIdentityCheck newMac() { return {Kind::new_mac, {}}; }
  static MacIdentityCheck unavailable() { return {Kind::unavailable, {}}; }

  friend bool operator==(const MacIdentityCheck&, const MacIdentityCheck&) = default;
};

inline constexpr const char* kTrustedMacsService = "dev.kestrelvane.transport.trusted-macs.v1";

// Nothing here throws. A list that cannot be read makes check() answer `unavailable` and makes
// trust() and forget() change nothing; write failures are not reported.
class TrustedMacs {
 public:
  using Storage = AccountBlobStorage;
  // One secret-store item per account: service kTrustedMacsService.
  class KeychainStorage : public KeychainBlobStorage {
   public:
    explicit KeychainStorage(platform::SecretStore& store = platform::systemSecretStore())
        : KeychainBlobStorage(kTrustedMacsService, store) {}
  };

  explicit TrustedMacs(std::shared_ptr<Storage> storage);

  MacIdentityCheck check(const std::string& mac_id, const Bytes& identity, const std::string& account) const;
  // Appends the Mac, replacing any entry with the same identifier or the same key, so each
  // occurs at most once. A key that is not 32 bytes changes nothing.
  void trust(const std::string& mac_id, const std::string& name, const Bytes& identity, const std::string& account,
             Date now);
  void forget(const std::string& mac_id, const std::string& account);
  void forgetAll(const std::string& account);

 private:
  std::shared_ptr<Storage> storage_;
};

}  // namespace kv::signalling
