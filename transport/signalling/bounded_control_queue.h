#pragma once

#include <cstddef>
#include <vector>

#include "platform/bytes.h"

namespace kv::signalling {

// Control messages waiting for the main thread, oldest first, within a count and a byte bound.
struct BoundedControlQueue {
  static constexpr std::size_t maximum_messages = 256;
  static constexpr std::size_t maximum_bytes = 262'144;

  std::vector<Bytes> messages;
  std::size_t byte_count = 0;  // sum of the lengths of `messages`

  // Adds the message at the end; refuses (false, nothing changes) when the queue already holds
  // maximum_messages or the message would take it past maximum_bytes.
  bool append(Bytes message);
  // Empties the queue, keeping its capacity.
  void clear();
};

}  // namespace kv::signalling
