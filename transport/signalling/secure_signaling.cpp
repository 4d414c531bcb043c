#include "transport/signalling/secure_signaling.h"

#include <algorithm>
#include <limits>

#include "transport/signalling/transport_error.h"

namespace kv::signalling {
namespace {

constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

// The additional data of an envelope: its sequence, 8 bytes big-endian.
Bytes sequenceBytes(std::uint64_t sequence) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence & 0xFF);
    sequence >>= 8;
  }
  return out;
}

}  // namespace

SecureEnvelope SecureSignaling::seal(const Bytes& plaintext) {
  if (plaintext.size() > kMaxPlaintextSize) throw TransportError::malformed();
  const std::uint64_t s = send_sequence;
  if (s == kExhausted) throw TransportError::malformed();
  const Bytes aad = sequenceBytes(s);
  Bytes nonce(kChaChaPolyNonceSize, 0);  // four zero bytes, then the sequence
  std::copy(aad.begin(), aad.end(), nonce.begin() + 4);
  SecureEnvelope envelope{s, chachaPolySeal(send_key, nonce, plaintext, aad)};
  send_sequence = s + 1;
  return envelope;
}

Bytes SecureSignaling::open(const SecureEnvelope& envelope) {
  const std::uint64_t r = receive_sequence;
  if (envelope.sequence != r || r == kExhausted) throw TransportError::authentication();
  if (envelope.sealed.size() > kMaxSealedSize) throw TransportError::authentication();
  // The nonce inside the box is not compared with the sequence: the sequence is bound to the
  // message through the additional data, so an altered one fails the tag.
  Bytes plaintext = chachaPolyOpen(receive_key, envelope.sealed, sequenceBytes(envelope.sequence));
  receive_sequence = r + 1;
  return plaintext;
}

}  // namespace kv::signalling
