#include "platform/random.h"

#include <openssl/rand.h>

#include <climits>

namespace kv::platform {

std::optional<Bytes> secureRandomBytes(std::size_t count) {
  Bytes bytes(count);
  if (count == 0) return bytes;
  if (count > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::nullopt;
  return bytes;
}

}  // namespace kv::platform
