// Cost of writing and reading one typical wire object (a signal-sized structure).
#include <benchmark/benchmark.h>

#include "core/wire_json.h"

namespace {

// Six fields mixing strings, small integers and a 600-byte payload that base64 turns into 800
// characters, so both benchmarks work on the same fixed, signal-sized object.
kv::core::Json sample() {
  kv::core::Json j;
  j["kind"] = "candidate";
  j["candidate"] = "candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host generation 0 ufrag abcd";
  j["sdp_mid"] = "0";
  j["sdp_mline_index"] = 0;
  j["sequence"] = 42;
  j["payload"] = kv::platform::base64Encode(kv::Bytes(600, 0x5A));
  return j;
}

// The object is built once, outside the loop, so only encoding is timed; DoNotOptimize keeps each
// encoded result from being discarded.
void BM_EncodeSortedKeys(benchmark::State& state) {
  const auto j = sample();
  for (auto _ : state) benchmark::DoNotOptimize(kv::core::encodeSortedKeysJSON(j));
}
BENCHMARK(BM_EncodeSortedKeys);

// Parses the text the encoder produces, so decoding is measured on the same object.
void BM_Parse(benchmark::State& state) {
  const auto text = kv::core::encodeSortedKeysJSON(sample());
  for (auto _ : state) benchmark::DoNotOptimize(kv::core::parseJson(text));
}
BENCHMARK(BM_Parse);

}  // namespace
