#pragma once

// One signalling channel's sealing state after pairing: a key and a counter per direction.
// Envelopes must arrive in exactly the order they were sealed; a replayed, dropped or
// reordered one is refused and leaves the channel unchanged.

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "transport/signalling/chacha20_poly1305.h"
#include "transport/signalling/secure_envelope.h"

namespace kv::signalling {

struct SecureSignaling {
  // Largest plaintext one envelope carries (192 KiB), and the largest box that can hold it.
  static constexpr std::size_t kMaxPlaintextSize = 196'608;
  static constexpr std::size_t kMaxSealedSize = kMaxPlaintextSize + kChaChaPolyOverhead;

  SymmetricKey send_key{};
  SymmetricKey receive_key{};
  std::uint64_t send_sequence = 0;     // number of the next envelope to seal
  std::uint64_t receive_sequence = 0;  // number the next envelope must carry

  // Seals the next outgoing message and advances send_sequence. TransportError(malformed) for
  // a plaintext over kMaxPlaintextSize or an exhausted counter; the channel is unchanged then.
  SecureEnvelope seal(const Bytes& plaintext);

  // Opens the next incoming envelope and advances receive_sequence. TransportError
  // (authentication) for a wrong sequence, an exhausted counter or an oversized box; a box
  // under 28 bytes or a tag that does not verify throws the cipher's CryptoError. A failed
  // open changes nothing.
  Bytes open(const SecureEnvelope& envelope);

  friend bool operator==(const SecureSignaling&, const SecureSignaling&) = default;
};

}  // namespace kv::signalling
