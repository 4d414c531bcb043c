#pragma once

// The pairing invitations an end has issued, each redeemable exactly once by its token.
// Entries are never removed: an expired or consumed token can be neither registered nor redeemed
// again for the registry's lifetime. No clock of its own; the caller passes the current date.
// A plain value: its owner serialises access. A failed call leaves the registry unchanged.

#include <map>
#include <string>

#include "core/pairing_invitation.h"
#include "platform/date.h"

namespace kv::core {

class InvitationRegistry {
 public:
  // Stores a fresh invitation under its token. Throws what the invitation's validate(now) throws
  // (storing nothing), or consumedInvitation when the token is already registered.
  void registerInvitation(const PairingInvitation& invitation, Date now);

  // Redeems a token once and returns its invitation. Throws unknownInvitation for a token never
  // registered (exact match), what validate(now) throws for the stored invitation (the expiry
  // check comes first), consumedInvitation for a token already redeemed.
  PairingInvitation consume(const std::string& token, Date now);

 private:
  struct Entry {
    PairingInvitation invitation;
    bool consumed = false;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace kv::core
