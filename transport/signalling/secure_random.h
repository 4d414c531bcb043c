#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace kv::signalling {

// Exactly `count` bytes from the system's cryptographic generator; 0 gives an empty buffer.
// Throws TransportError(unavailable) when no bytes can be had: the generator failed, or the
// count is negative (a caller's mistake, reported instead of stopping the process).
Bytes secureRandomData(std::int64_t count);

}  // namespace kv::signalling
