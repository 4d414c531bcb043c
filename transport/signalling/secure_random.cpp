#include "transport/signalling/secure_random.h"

#include <limits>

#include "platform/random.h"
#include "transport/signalling/transport_error.h"

namespace kv::signalling {

Bytes secureRandomData(std::int64_t count) {
  if (count < 0) throw TransportError::unavailable();
  // The generator fills at most INT_MAX bytes per call; refuse larger counts before anything
  // is allocated for them.
  if (count > std::numeric_limits<int>::max()) throw TransportError::unavailable();
  auto bytes = platform::secureRandomBytes(static_cast<std::size_t>(count));
  if (!bytes) throw TransportError::unavailable();
  return std::move(*bytes);
}

}  // namespace kv::signalling
