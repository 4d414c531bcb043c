#pragma once

// Message authentication and key derivation over SHA-256 (RFC 2104, RFC 5869).

#include <cstddef>

#include "platform/bytes.h"

namespace kv::signalling {

// HMAC-SHA256 of `message` under `key` (any key length): 32 bytes.
Bytes hmacSha256(const Bytes& key, const Bytes& message);

// True when `mac` is the HMAC-SHA256 of `message` under `key`. Compared in constant time; a
// MAC of the wrong length is simply false.
bool isValidHmacSha256(const Bytes& mac, const Bytes& key, const Bytes& message);

// HKDF-SHA256: extract with `salt`, expand with `info` to `length` bytes (at most 8160).
Bytes hkdfSha256(const Bytes& input_key_material, const Bytes& salt, const Bytes& info, std::size_t length);

// SHA-256 of one buffer: 32 bytes.
Bytes sha256(const Bytes& data);

}  // namespace kv::signalling
