#pragma once

#include <algorithm>
#include <cstdint>

namespace kv::peer {

// The range a bandwidth estimate's rates stay in, bits per second; empty (max 0) before it is set.
struct BitrateRange {
  std::int64_t min_bps = 0;
  std::int64_t max_bps = 0;

  bool empty() const { return max_bps <= 0; }
  std::int64_t clamp(std::int64_t bps) const { return std::clamp(bps, min_bps, max_bps); }
};

}  // namespace kv::peer
