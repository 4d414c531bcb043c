#pragma once

// The two pairing hellos as they travel: one side's hello and its signed, token-authenticated
// form. A SignedHello is the `hello` member of a "hostHello" / "clientHello" wire message.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/wire_json.h"
#include "platform/bytes.h"

namespace kv::signalling {

// One side's hello. Every field is required in JSON; byte fields are standard Base64.
struct HandshakeHello {
  static constexpr std::int64_t kVersion = 1;
  static constexpr const char* kHostRole = "host";
  static constexpr const char* kClientRole = "client";
  // Longest name, in UTF-8 bytes, that a receiver accepts.
  static constexpr std::size_t kMaxNameBytes = 512;

  std::int64_t version = kVersion;
  std::string role;     // "host" or "client"
  std::string name;     // the sender's display name
  Bytes identity;       // raw Ed25519 public key, 32 bytes
  Bytes ephemeral;      // raw X25519 public key for this handshake, 32 bytes
  Bytes nonce;          // 32 fresh random bytes

  core::Json toJson() const;
  // Throws core::JsonError for a missing key, a wrong type or bad Base64; unknown keys are
  // ignored. Sizes are not checked here (verification does that).
  static HandshakeHello fromJson(const core::Json& json);

  friend bool operator==(const HandshakeHello&, const HandshakeHello&) = default;
};

// A hello with its Ed25519 signature (64 bytes) and HMAC-SHA256 under the invitation token
// (32 bytes), both over the pairing transcript.
struct SignedHello {
  HandshakeHello hello;
  Bytes signature;
  Bytes authentication;

  core::Json toJson() const;
  static SignedHello fromJson(const core::Json& json);

  friend bool operator==(const SignedHello&, const SignedHello&) = default;
};

}  // namespace kv::signalling
