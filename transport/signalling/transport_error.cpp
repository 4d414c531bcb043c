/*
 * Maps each error kind to its fixed user-facing sentence. Both what() and errorDescription() read
 * from here, so each returned literal must stay NUL-terminated for what() to be valid.
 */
#include "transport/signalling/transport_error.h"

namespace kv::signalling {

std::string_view TransportError::description(Kind kind) noexcept {
  switch (kind) {
    case Kind::keychain: return "The device identity could not be read from Keychain.";
    case Kind::authentication: return "Pairing could not be authenticated. Scan a new invitation.";
    case Kind::malformed: return "The peer sent an invalid transport message.";
    case Kind::expired: return "This pairing invitation has expired. Create a new invitation.";
    case Kind::unavailable: return "No usable local network connection is available.";
    case Kind::congested: return "The connection is congested. Reconnect to continue safely.";
  }
  // A value outside the enumerators, such as one made by a cast, skips every case and gets the
  // malformed sentence.
  return "The peer sent an invalid transport message.";
}

}  // namespace kv::signalling
