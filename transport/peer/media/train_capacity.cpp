#include "transport/peer/media/train_capacity.h"

#include <algorithm>
#include <limits>

namespace kv::peer {
namespace {

// Packets sent this close after one another belong to one train (a frame, paced).
constexpr std::int64_t kTrainGapUs = 5'000;
// A train is measured over its later half, past any burst a bucket lets through at once; it
// needs this many packets, and spans that times and rates can be read over.
constexpr std::size_t kTrainPackets = 8;
constexpr std::int64_t kTrainLeastSendUs = 500;
constexpr std::int64_t kTrainLeastArrivalUs = 1'000;
// Trains count for this long.
constexpr std::int64_t kTrainWindowUs = 1'000'000;
// A train whose tail arrives with this much queueing delay went behind a queue.
constexpr std::int64_t kQueuedUs = 25'000;
// This many trains in a row arriving at under half the estimate behind a queue show a far
// narrower path.
constexpr int kNarrowTrains = 2;

}  // namespace

bool TrainCapacity::measure(const std::vector<PacketFeedback>& packets, std::int64_t base_offset_us,
                            std::int64_t now_us, const std::function<std::int64_t()>& estimate,
                            const std::function<void(std::int64_t)>& narrowed) {
  std::size_t begin = 0;
  bool cut = false;
  for (std::size_t i = 1; i <= packets.size(); ++i) {
    if (i < packets.size()) {
      const std::int64_t gap = packets[i].send_us - packets[i - 1].send_us;
      if (gap >= 0 && gap <= kTrainGapUs) continue;
    }
    if (measureTrain(packets, begin, i, base_offset_us, now_us, estimate())) {
      const std::int64_t narrow_bps = narrow_train_bps_;
      free_.clear();
      bottleneck_.clear();
      all_.clear();
      narrowed(narrow_bps);
      cut = true;
    }
    begin = i;
  }
  for (auto* trains : {&free_, &bottleneck_, &all_}) {
    while (!trains->empty() && trains->front().at_us <= now_us - kTrainWindowUs) trains->pop_front();
  }
  return cut;
}

bool TrainCapacity::measureTrain(const std::vector<PacketFeedback>& packets, std::size_t begin, std::size_t end,
                                 std::int64_t base_offset_us, std::int64_t now_us, std::int64_t estimate_bps) {
  if (end - begin < kTrainPackets) return false;
  bool lost = false;
  for (std::size_t i = begin; i < end; ++i) lost = lost || !packets[i].arrival_us;
  // Read from `from` on: the bytes but the last packet's over the send span, the bytes received
  // but the first arrival's over the arrival span.
  struct Reading {
    std::int64_t sent_bytes = 0;
    std::int64_t send_span = 0;
    std::int64_t first_arrival = 0;
    std::int64_t last_arrival = 0;
    std::int64_t first_bytes = 0;
    std::int64_t received_bytes = 0;
    std::int64_t last_offset = 0;
    std::size_t received = 0;
  };
  const auto read = [&](std::size_t from) {
    Reading r;
    for (std::size_t i = from; i + 1 < end; ++i) r.sent_bytes += packets[i].bytes;
    r.send_span = packets[end - 1].send_us - packets[from].send_us;
    for (std::size_t i = from; i < end; ++i) {
      if (!packets[i].arrival_us) continue;
      const std::int64_t arrival = *packets[i].arrival_us;
      if (r.received == 0 || arrival < r.first_arrival) {
        r.first_arrival = arrival;
        r.first_bytes = packets[i].bytes;
      }
      if (r.received == 0 || arrival >= r.last_arrival) {
        r.last_arrival = arrival;
        r.last_offset = arrival - packets[i].send_us;
      }
      r.received_bytes += packets[i].bytes;
      ++r.received;
    }
    return r;
  };
  // The tail, past a bucket's burst; when a full queue dropped the tail, what got through.
  Reading r = read(begin + (end - begin) / 2);
  const bool whole = r.received < kTrainPackets / 2;
  if (whole) r = read(begin);
  if (r.received < kTrainPackets / 2 || r.last_arrival - r.first_arrival < kTrainLeastArrivalUs) return false;
  const std::int64_t arrived_bps =
      (r.received_bytes - r.first_bytes) * 8 * 1'000'000 / (r.last_arrival - r.first_arrival);
  // Sent faster than can be timed: the arrival alone tells the rate.
  const std::int64_t sent_bps = r.send_span >= kTrainLeastSendUs ? r.sent_bytes * 8 * 1'000'000 / r.send_span
                                                                  : std::numeric_limits<std::int64_t>::max();
  const std::int64_t carried_bps = std::min(sent_bps, arrived_bps);
  const bool queued = r.last_offset - base_offset_us >= kQueuedUs;
  if (!whole) all_.push_back({now_us, carried_bps});
  // Spread out on the way: something slower than the pacer, the path's bottleneck, set the pace.
  if (!whole && sent_bps >= 3 * arrived_bps / 2) bottleneck_.push_back({now_us, arrived_bps});
  if (!queued && !lost && !whole) {
    free_.push_back({now_us, carried_bps});
    narrow_trains_ = 0;
    return false;
  }
  if (2 * arrived_bps >= estimate_bps || sent_bps < 2 * arrived_bps) {
    narrow_trains_ = 0;
    return false;
  }
  narrow_train_bps_ = narrow_trains_ == 0 ? arrived_bps : std::max(narrow_train_bps_, arrived_bps);
  if (++narrow_trains_ < kNarrowTrains) return false;
  narrow_trains_ = 0;
  return true;
}

std::optional<std::int64_t> TrainCapacity::medianRate(const std::deque<TrainRate>& trains) {
  if (trains.empty()) return std::nullopt;
  std::vector<std::int64_t> rates;
  for (const auto& train : trains) rates.push_back(train.bps);
  const auto middle = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
  std::nth_element(rates.begin(), middle, rates.end());
  return *middle;
}

std::optional<std::int64_t> TrainCapacity::capacityBps(std::int64_t now_us) const {
  std::optional<std::int64_t> best;
  for (const auto& train : free_) {
    if (train.at_us > now_us - kTrainWindowUs && (!best || train.bps > *best)) best = train.bps;
  }
  return best;
}

}  // namespace kv::peer
