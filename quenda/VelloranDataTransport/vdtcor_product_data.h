#pragma once

#include <cstdint>

namespace kv::quenda {

// The product an event belongs to, sent as the compliance data of its log event.
struct VDTCORProductData {
  std::int32_t productID = 0;

  std::size_t hash() const { return static_cast<std::size_t>(static_cast<std::uint32_t>(productID)); }
  friend bool operator==(const VDTCORProductData&, const VDTCORProductData&) = default;
};

}  // namespace kv::quenda
