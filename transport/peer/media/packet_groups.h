#pragma once

// The packets of a send burst, taken as one group: the change of one-way delay from one complete
// group to the next is what the delay trend reads. Packets sent within a short span of the
// group's first belong to it, and so does one that arrives right after the group's last with
// less delay (it waited behind the group in some queue). Packets reordered behind a later burst
// tell nothing. A group far apart from the one before (restarted clocks, a long pause) starts
// the reading over.
//
// Times are the sender's and the receiver's own clocks, in microseconds; only differences count.
// Not thread-safe.

#include <cstdint>
#include <optional>

namespace kv::peer {

class PacketGroups {
 public:
  // What a completed group says against the one before it.
  struct Delta {
    bool restart = false;       // too far apart: the delay trend starts over
    double variation_ms = 0;    // arrival spacing minus send spacing
    std::int64_t arrival_us = 0;  // the completed group's last arrival
  };

  // A packet that arrived; a delta when it completed a group that had one before it.
  std::optional<Delta> add(std::int64_t send_us, std::int64_t arrival_us);

 private:
  struct Group {
    std::int64_t first_send_us = 0;
    std::int64_t last_send_us = 0;
    std::int64_t first_arrival_us = 0;
    std::int64_t last_arrival_us = 0;
  };
  std::optional<Group> current_;
  std::optional<Group> previous_;
};

}  // namespace kv::peer
