// Hostile envelopes reaching the opener. The first byte picks the mode:
//   0: the rest is envelope JSON, opened by a fresh channel;
//   1: the rest is a sealed box presented as envelope 0;
//   2: the rest is a plaintext: sealed by one end, it must open to the same bytes at the other,
//      and a replay of it must be refused.
// Only our own error types may come out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/wire_json.h"
#include "transport/signalling/crypto_error.h"
#include "transport/signalling/secure_signaling.h"
#include "transport/signalling/transport_error.h"

namespace {

using namespace kv::signalling;

SecureSignaling channel(bool host) {
  SecureSignaling c;
  SymmetricKey down{};
  SymmetricKey up{};
  down.fill(0x11);
  up.fill(0x22);
  c.send_key = host ? down : up;
  c.receive_key = host ? up : down;
  return c;
}

void tryOpen(const SecureEnvelope& envelope) {
  auto viewer = channel(false);
  const auto before = viewer;
  try {
    viewer.open(envelope);
  } catch (const TransportError&) {
    if (!(viewer == before)) std::abort();  // a refusal must change nothing
  } catch (const CryptoError&) {
    if (!(viewer == before)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const kv::Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      try {
        tryOpen(SecureEnvelope::fromJson(
            kv::core::parseJson(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()))));
      } catch (const kv::core::JsonError&) {
      }
      break;
    case 1:
      tryOpen(SecureEnvelope{0, rest});
      break;
    case 2: {
      auto host = channel(true);
      auto viewer = channel(false);
      try {
        const SecureEnvelope e = host.seal(rest);
        if (viewer.open(e) != rest) std::abort();
        try {
          viewer.open(e);
          std::abort();  // a replay opened
        } catch (const TransportError&) {
        }
      } catch (const TransportError&) {
        if (rest.size() <= SecureSignaling::kMaxPlaintextSize) std::abort();
      }
      break;
    }
  }
  return 0;
}
