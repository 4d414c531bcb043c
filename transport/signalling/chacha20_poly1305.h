#pragma once

// ChaCha20-Poly1305 (RFC 8439) in the "combined box" form: nonce, ciphertext, tag.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace kv::signalling {

using SymmetricKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kChaChaPolyNonceSize = 12;
inline constexpr std::size_t kChaChaPolyTagSize = 16;
inline constexpr std::size_t kChaChaPolyOverhead = kChaChaPolyNonceSize + kChaChaPolyTagSize;

// Encrypts `plaintext` and returns nonce ‖ ciphertext ‖ tag. A nonce that is not 12 bytes
// throws CryptoError(incorrect_parameter_size).
Bytes chachaPolySeal(const SymmetricKey& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad);

// Opens a combined box with the nonce it carries. A box shorter than 28 bytes throws
// CryptoError(incorrect_parameter_size); a tag that does not verify throws
// CryptoError(authentication_failure) and no plaintext is returned.
Bytes chachaPolyOpen(const SymmetricKey& key, const Bytes& box, const Bytes& aad);

}  // namespace kv::signalling
