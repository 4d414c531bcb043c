/*
 * Keeps issued invitations in a token-keyed map with a consumed flag. Registration validates
 * before storing; consumption looks the token up, re-validates against the given date and then
 * sets the flag.
 */
#include "core/invitation_registry.h"

namespace kv::core {

void InvitationRegistry::registerInvitation(const PairingInvitation& invitation, Date now) {
  invitation.validate(now);
  if (entries_.contains(invitation.token)) throw PairingError(PairingError::consumedInvitation);
  entries_.emplace(invitation.token, Entry{invitation, false});
}

PairingInvitation InvitationRegistry::consume(const std::string& token, Date now) {
  const auto it = entries_.find(token);
  if (it == entries_.end()) throw PairingError(PairingError::unknownInvitation);
  Entry& entry = it->second;
  entry.invitation.validate(now);
  if (entry.consumed) throw PairingError(PairingError::consumedInvitation);
  // The flag is set only after every check has passed, so a failed redemption leaves the entry
  // redeemable.
  entry.consumed = true;
  return entry.invitation;
}

}  // namespace kv::core
