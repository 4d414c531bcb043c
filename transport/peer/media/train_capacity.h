#pragma once

// What the paced trains of packets say about the path's capacity. The packets of a frame leave
// paced, faster than the estimate, as one train (packets sent close after one another); the rate
// a train arrives at, read over its later half (past any burst a token bucket lets through at
// once) or, when a full queue dropped that half, over what got through, is what the path carried.
// - A train that went through with no queue behind it and nothing lost shows room: the highest
//   such rate of the last second is the capacity (capacityBps).
// - A train spread out on the way (arriving at two thirds of its sending rate or slower) shows
//   the rate of the bottleneck that set its pace: their median (bottleneckBps).
// - Every train's rate counts for the typical one (typicalBps): trains that typically go through
//   at twice the estimate show a path with room, whatever the delay does.
// - Trains in a row that arrive at under half the estimate behind a queue (or losing packets) show
//   a path far narrower than the estimate: measure() says so with the fastest of them, at once.
//
// Packets carry the sender's and the receiver's clocks; `now_us` is the injected clock. Not
// thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "transport/peer/media/packet_feedback.h"

namespace kv::peer {

class TrainCapacity {
 public:
  // The trains of one report, in send order. `base_offset_us` is the smallest arrival minus send
  // time seen (an empty path); `estimate` gives the estimate as it stands at each train. When
  // trains in a row show a far narrower path, the readings start over and `narrowed` gets the
  // rate they arrived at (it may lower the estimate the next train is judged against). True when
  // that happened.
  bool measure(const std::vector<PacketFeedback>& packets, std::int64_t base_offset_us, std::int64_t now_us,
               const std::function<std::int64_t()>& estimate, const std::function<void(std::int64_t)>& narrowed);

  // The highest rate a train carried with no queue behind it, over the last second.
  std::optional<std::int64_t> capacityBps(std::int64_t now_us) const;
  // The median rate a bottleneck spread the trains out to, and the median of every train.
  std::optional<std::int64_t> bottleneckBps() const { return medianRate(bottleneck_); }
  std::optional<std::int64_t> typicalBps() const { return medianRate(all_); }

 private:
  struct TrainRate {
    std::int64_t at_us;  // the injected clock when reported
    std::int64_t bps;
  };
  bool measureTrain(const std::vector<PacketFeedback>& packets, std::size_t begin, std::size_t end,
                    std::int64_t base_offset_us, std::int64_t now_us, std::int64_t estimate_bps);
  static std::optional<std::int64_t> medianRate(const std::deque<TrainRate>& trains);

  std::deque<TrainRate> free_;        // carried with no queue behind them
  std::deque<TrainRate> bottleneck_;  // arrived spread out: the bottleneck's rate
  std::deque<TrainRate> all_;
  int narrow_trains_ = 0;              // in a row, arriving at under half the estimate behind a queue
  std::int64_t narrow_train_bps_ = 0;  // the fastest of those
};

}  // namespace kv::peer
