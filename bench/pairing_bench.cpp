// Pairing cost: one whole handshake with both sides in this process (hellos through wire JSON
// text, verification, key agreement and derivation), and one seal + open of a signalling
// payload.

#include <benchmark/benchmark.h>

#include "core/wire_json.h"
#include "transport/signalling/pairing_handshake.h"
#include "transport/signalling/secure_signaling.h"

namespace {

using namespace kv::signalling;

SignedHello throughWire(const SignedHello& hello) {
  // Each hello goes through sorted-key JSON text and is parsed back, so the handshake sees what a
  // peer would parse and the timing includes that round trip.
  return SignedHello::fromJson(kv::core::parseJson(kv::core::encodeSortedKeysJSON(hello.toJson())));
}

void BM_HandshakeBothSides(benchmark::State& state) {
  const kv::Bytes token(32, 0x5A);
  // Identity keys are made once, outside the loop, so their generation is not timed.
  const auto host_identity = Ed25519PrivateKey::generate();
  const auto viewer_identity = Ed25519PrivateKey::generate();
  for (auto _ : state) {
    PairingHandshake host(host_identity, token, "Studio Mac");
    PairingHandshake viewer(viewer_identity, token, "Ana's iPad");
    // The viewer answers the host's hello given the host's public key; it then derives its channel
    // from the hellos it keeps, and the host derives its own channel from the client hello.
    const SignedHello client =
        throughWire(viewer.answerHostHello(throughWire(host.makeHostHello()), host_identity.publicKey().raw()));
    SecureSignaling viewer_channel =
        viewer.deriveSecureSignaling(viewer.host_hello()->ephemeral, *viewer.host_hello(), *viewer.client_hello(), false);
    SecureSignaling host_channel = host.acceptClientHello(client);
    benchmark::DoNotOptimize(host_channel);
    benchmark::DoNotOptimize(viewer_channel);
  }
}
BENCHMARK(BM_HandshakeBothSides)->Unit(benchmark::kMicrosecond);

void BM_SealOpen(benchmark::State& state) {
  SecureSignaling sender;
  SecureSignaling receiver;
  // Both sides get the same key, so open can undo seal.
  sender.send_key.fill(0x11);
  receiver.receive_key.fill(0x11);
  const kv::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    const SecureEnvelope envelope = sender.seal(payload);
    kv::Bytes opened = receiver.open(envelope);
    benchmark::DoNotOptimize(opened);
  }
  // Each payload is counted once per iteration, though it is both sealed and opened.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(128 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
