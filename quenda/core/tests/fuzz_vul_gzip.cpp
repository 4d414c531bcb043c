// Inflating arbitrary bytes: never a crash, never partial output; whatever inflates compresses back.
#include <cstddef>
#include <cstdint>

#include "quenda/core/vul_gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kv::Bytes input(data, data + size);
  kv::quenda::QNDError error;
  const auto inflated = kv::quenda::VULGzip::dataByInflatingGzippedData(input, &error);
  if (inflated && !inflated->empty() && inflated->size() < (1u << 20)) {
    const auto again = kv::quenda::VULGzip::dataByGzippingData(*inflated);
    if (!again || kv::quenda::VULGzip::dataByInflatingGzippedData(*again) != *inflated) __builtin_trap();
  }
  return 0;
}
