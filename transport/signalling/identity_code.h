#pragma once

// A short code of an identity key that two people can compare by eye, e.g. "RBW3-FHWH-299Y":
// the first 60 bits of SHA-256(key) as twelve letters of a 32-letter alphabet without 0, 1, I, O.

#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/secret_store.h"

namespace kv::signalling {

struct IdentityCode {
  static constexpr const char* kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

  // The code of any key bytes (any length).
  static std::string make(const Bytes& key);
  // The code of this device's identity key; nothing when it cannot be read or created.
  static std::optional<std::string> thisDevice(platform::SecretStore& store = platform::systemSecretStore());
};

}  // namespace kv::signalling
