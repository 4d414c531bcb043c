#pragma once

#include <cstdint>
#include <optional>

namespace kv::peer {

// One packet of a transport-wide feedback report.
struct PacketFeedback {
  std::int64_t send_us = 0;                // the sender's clock when it left
  std::optional<std::int64_t> arrival_us;  // the receiver's clock; nothing when it was lost
  std::int64_t bytes = 0;
};

}  // namespace kv::peer
