#include "transport/peer/media/packet_groups.h"

#include <algorithm>

namespace kv::peer {
namespace {

// Packets sent within this span of the group's first one belong to its burst.
constexpr std::int64_t kBurstUs = 5'000;
// A packet that arrives this soon after the group's last one, with less delay, belongs to it
// too (it waited behind the group in some queue).
constexpr std::int64_t kArrivalBurstUs = 5'000;
// A gap larger than this between groups means the clocks or the stream restarted.
constexpr std::int64_t kMaxGroupGapUs = 3'000'000;

}  // namespace

std::optional<PacketGroups::Delta> PacketGroups::add(std::int64_t send_us, std::int64_t arrival_us) {
  if (!current_) {
    current_ = Group{send_us, send_us, arrival_us, arrival_us};
    return std::nullopt;
  }
  Group& group = *current_;
  if (send_us < group.first_send_us) return std::nullopt;  // reordered behind a later burst
  const bool same_burst = send_us - group.first_send_us <= kBurstUs;
  const std::int64_t arrival_gap = arrival_us - group.last_arrival_us;
  const std::int64_t variation = (arrival_us - group.last_arrival_us) - (send_us - group.last_send_us);
  const bool queued_behind = arrival_gap < kArrivalBurstUs && variation < 0;
  if (same_burst || queued_behind) {
    group.last_send_us = std::max(group.last_send_us, send_us);
    group.last_arrival_us = std::max(group.last_arrival_us, arrival_us);
    return std::nullopt;
  }
  // The burst is complete: compare it with the one before.
  std::optional<Delta> delta;
  if (previous_) {
    const std::int64_t send_delta = group.last_send_us - previous_->last_send_us;
    const std::int64_t arrival_delta = group.last_arrival_us - previous_->last_arrival_us;
    if (arrival_delta < 0 || arrival_delta > kMaxGroupGapUs || send_delta > kMaxGroupGapUs) {
      delta = Delta{true, 0, group.last_arrival_us};
    } else {
      delta = Delta{false, static_cast<double>(arrival_delta - send_delta) / 1000.0, group.last_arrival_us};
    }
  }
  previous_ = group;
  current_ = Group{send_us, send_us, arrival_us, arrival_us};
  return delta;
}

}  // namespace kv::peer
