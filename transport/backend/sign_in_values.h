#pragma once

// The random values and digests of the browser and native sign-in flows.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.h"

namespace kv::backend {

// `count` bytes from a secure generator, or nothing when it fails.
using RandomSource = std::function<std::optional<Bytes>(std::size_t count)>;

// Base64url text (no padding) of `count` random bytes; when the generator fails, of the bytes of
// a new UUID's text. Web nonces, states and PKCE verifiers.
std::string webRandomText(const RandomSource& random, std::size_t count);
// Standard base64 text (padded) of 32 random bytes; when the generator fails, a new UUID's text.
// The raw nonce of native Apple requests.
std::string nativeRawNonce(const RandomSource& random);
// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes (64 characters).
std::string sha256Hex(std::string_view text);
// The PKCE S256 code challenge of a verifier: base64url SHA-256 of its UTF-8 bytes.
std::string pkceChallenge(std::string_view verifier);

// The identity-toolkit post bodies: every value percent-encoded, so that a "+" or "/" of a
// base64 nonce reaches the identity toolkit as it is.
std::string applePostBody(const std::string& id_token, const std::string& raw_nonce);
std::string googlePostBody(const std::string& id_token);

}  // namespace kv::backend
