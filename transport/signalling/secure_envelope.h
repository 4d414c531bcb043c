#pragma once

// One sealed signalling message as it travels: the `envelope` member of a "secure" wire
// message. SecureSignaling makes and opens them.

#include <cstdint>

#include "core/wire_json.h"
#include "platform/bytes.h"

namespace kv::signalling {

struct SecureEnvelope {
  std::uint64_t sequence = 0;  // the sender's send counter when it sealed this
  Bytes sealed;                // ChaCha20-Poly1305 box: 12-byte nonce, ciphertext, 16-byte tag

  // {"sealed":"<standard Base64>","sequence":<integer>}; both keys required when reading.
  core::Json toJson() const;
  static SecureEnvelope fromJson(const core::Json& json);

  friend bool operator==(const SecureEnvelope&, const SecureEnvelope&) = default;
};

}  // namespace kv::signalling
