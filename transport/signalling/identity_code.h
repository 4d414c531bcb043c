#pragma once

// A short code of an identity key that two people can compare by eye, e.g. "RBW3-FHWH-299Y":
// the first 60 bits of SHA-256(key) as twelve letters of a 32-letter alphabet without 0, 1, I, O.

#include <string>

#include "platform/bytes.h"

namespace kv::signalling {

struct IdentityCode {
  static constexpr const char* kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

  // The code of any key bytes (any length). This device's own: thisDeviceIdentityCode()
  // (device_identity.h).
  static std::string make(const Bytes& key);
};

}  // namespace kv::signalling
