#pragma once

#include <cstddef>
#include <optional>

#include "platform/bytes.h"

namespace kv::platform {

// `count` bytes from the system's cryptographic generator, or nothing when it fails.
std::optional<Bytes> secureRandomBytes(std::size_t count);

}  // namespace kv::platform
