/*
 * Pairs the store's current cache size with its maximum; the factory fills both fields in that
 * order, and equality compares both fields.
 */
#pragma once

#include <cstdint>

namespace kv::quenda {

// How full the store is.
struct VDTCORStorageMetadata {
  std::uint64_t currentCacheSize = 0;
  std::uint64_t maxCacheSize = 0;

  static VDTCORStorageMetadata metadataWithCurrentCacheSize(std::uint64_t current, std::uint64_t max) {
    return VDTCORStorageMetadata{current, max};
  }
  friend bool operator==(const VDTCORStorageMetadata&, const VDTCORStorageMetadata&) = default;
};

}  // namespace kv::quenda
