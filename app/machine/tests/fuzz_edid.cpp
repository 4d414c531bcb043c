/*
 * Feeds arbitrary bytes to parseEdidIdentity; only a crash counts as failure.
 */
#include <cstddef>
#include <cstdint>

#include "app/machine/edid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kv::machine::parseEdidIdentity(data, size);
  return 0;
}
