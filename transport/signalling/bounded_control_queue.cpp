/*
 * Appends under both bounds and resets the queue, keeping byte_count equal to the summed lengths.
 */
#include "transport/signalling/bounded_control_queue.h"

#include <utility>

namespace kv::signalling {

bool BoundedControlQueue::append(Bytes message) {
  if (messages.size() >= maximum_messages) return false;
  // byte_count never exceeds maximum_bytes, so this subtraction cannot wrap. With 262,000 bytes
  // held, a message of up to 144 bytes fits.
  if (message.size() > maximum_bytes - byte_count) return false;
  byte_count += message.size();
  messages.push_back(std::move(message));
  return true;
}

void BoundedControlQueue::clear() {
  messages.clear();
  byte_count = 0;
}

}  // namespace kv::signalling
