#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kv::quenda {

// A fixed number of slots written round-robin. Iteration order is slot order (index 0 up,
// empty slots skipped), which is not the order of age once the tail has wrapped.
template <typename Element>
struct RingBuffer {
  // A push whose tail index is no slot (only a corrupt stored buffer has one).
  struct OutOfBoundsPush {
    std::int64_t pushIndex;
    std::int64_t endIndex;
  };
  // Either the overwritten element (if any) or the failure.
  using PushOutcome = std::variant<std::optional<Element>, OutOfBoundsPush>;

  std::vector<std::optional<Element>> circularQueue;
  std::int64_t tailIndex = 0;

  RingBuffer() = default;
  explicit RingBuffer(std::size_t capacity) : circularQueue(capacity) {}

  bool operator==(const RingBuffer&) const = default;

  std::int64_t slotCount() const { return static_cast<std::int64_t>(circularQueue.size()); }

  // Writes the tail slot and moves the tail on; a buffer without slots takes nothing.
  PushOutcome push(Element element) {
    if (circularQueue.empty()) return std::optional<Element>();
    if (static_cast<std::uint64_t>(tailIndex) >= static_cast<std::uint64_t>(slotCount())) {
      return OutOfBoundsPush{tailIndex, slotCount()};
    }
    auto& slot = circularQueue[static_cast<std::size_t>(tailIndex)];
    std::optional<Element> overwritten = std::move(slot);
    slot = std::move(element);
    tailIndex = tailIndex + 1 == slotCount() ? 0 : tailIndex + 1;
    return overwritten;
  }

  // Steps the tail back and empties that slot, returning its element; nothing (and the tail
  // stays where it stepped) when the slot is empty. A tail that does not step back onto a slot
  // leaves the buffer untouched.
  std::optional<Element> pop() {
    if (circularQueue.empty()) return std::nullopt;
    if (tailIndex == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    std::int64_t previous = tailIndex - 1;
    if (previous < 0) previous = slotCount() - 1;
    if (previous >= slotCount()) return std::nullopt;
    tailIndex = previous;
    auto& slot = circularQueue[static_cast<std::size_t>(previous)];
    if (!slot) return std::nullopt;
    std::optional<Element> element = std::move(slot);
    slot.reset();
    return element;
  }

  // The occupied slots in slot order.
  std::vector<Element> elements() const {
    std::vector<Element> out;
    for (const auto& slot : circularQueue)
      if (slot) out.push_back(*slot);
    return out;
  }
};

}  // namespace kv::quenda
