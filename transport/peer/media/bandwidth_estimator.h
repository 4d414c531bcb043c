#pragma once

// How many bits per second the media path takes, judged from what the receiver reports back:
// the send-side congestion control of WebRTC video.
//
// One facade over small parts (packet groups, the delay trend with its threshold, the delay-based
// rate, the trains' capacity, the loss-based rate). Two controllers, the smaller estimate wins,
// clamped to the bounds the session sets:
// - by delay: the packets' send times against their arrival times (the receiver's transport-wide
//   feedback). Packets sent within a burst form a group; the change of one-way delay from group
//   to group, accumulated and smoothed, goes through a trendline whose slope is compared with a
//   threshold that adapts to the path's own noise. A rising trend means a queue grows on the
//   path (over-use): the rate falls to a fraction of what the receiver got. A steady trend lets
//   it rise again, by a share per second while far from the last congested rate, by about a
//   packet per round trip near it; a falling trend (a queue draining) holds it.
// - by trains: the packets of a frame leave paced, faster than the estimate, and the rate they
//   arrive at (their tail's, past any burst a token bucket lets through) is what the path
//   carried. A train that went through at more than the estimate with no queue behind it shows
//   room: the estimate climbs to a share of it (at most doubling per response time) rather than
//   creeping up to a wider link, and no further than a share of the rate a bottleneck spreads
//   the trains out to. Trains that typically go through at twice the estimate or more, with
//   nothing lost, show a path with room: a rising delay then is a busy receiver reading late,
//   not over-use. Trains in a row that arrive at under half the estimate while a queue builds
//   show a path far narrower than the estimate (the start value into a narrow link, a step
//   down): the estimate falls under their rate at once, before the delay trend has formed.
// - by loss: the share of packets lost (the transport-wide feedback, or the receiver's reports
//   when there is no such feedback). Heavy loss lowers the rate in proportion, light loss lets
//   it grow, in between it holds. Loss while a queue stands on the path (its delay well above
//   the least seen) is that queue overflowing: both controllers fall under the received rate.
// When packets go out and no feedback comes back for a second (the receiver is flooded or gone)
// the estimate halves each second until feedback returns.
//
// Times: packets carry the sender's and the receiver's own clock (their offset does not
// matter, only differences are used); everything else reads the injected clock, in monotonic
// microseconds. Not thread-safe: the owner serialises the calls.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "transport/peer/media/delay_based_rate.h"
#include "transport/peer/media/delay_trend.h"
#include "transport/peer/media/loss_based_rate.h"
#include "transport/peer/media/packet_feedback.h"
#include "transport/peer/media/packet_groups.h"
#include "transport/peer/media/train_capacity.h"

namespace kv::peer {

class BandwidthEstimator {
 public:
  using Clock = std::function<std::int64_t()>;

  // What the delay trend says about the path.
  using Usage = DelayUsage;
  // What the delay controller does with its rate.
  using RateState = DelayBasedRate::State;

  explicit BandwidthEstimator(Clock clock);

  // The range the estimate stays in, taking effect at once. The first call starts the estimate
  // at `start_bps`, and so does a call that raises the maximum (a wider route) with a start
  // above the estimate; otherwise the estimate learned so far is kept, clamped into the range.
  // Ignored unless 0 < min <= max (start is clamped into the range).
  void setBounds(std::int64_t min_bps, std::int64_t start_bps, std::int64_t max_bps);
  bool hasBounds() const { return !range_.empty(); }

  // A packet left (for the feedback timeout).
  void packetSent();
  // One transport-wide feedback report, packets in the order they were sent.
  void onTransportFeedback(const std::vector<PacketFeedback>& packets);
  // A receiver report: the fraction of packets lost since the last one (0 to 1) and, when
  // known, the round-trip time. Its loss counts only while no transport-wide feedback arrives.
  void onReceiverReport(double fraction_lost, std::optional<std::int64_t> round_trip_us);

  // The estimate now, in bits per second; 0 before the first bounds.
  std::int64_t estimate();

  // --- Inspection (tests) ---
  Usage usage() const { return trend_.usage(); }
  RateState rateState() const { return delay_rate_.state(); }
  std::int64_t delayBasedBps() const { return delay_rate_.bps(); }
  std::int64_t lossBasedBps() const { return loss_rate_.bps(); }
  // What the receiver got over the last half second, by the feedback; nothing before enough.
  std::optional<std::int64_t> receivedBps() const;
  // The most it got in any half second of the last two seconds; nothing before enough.
  std::optional<std::int64_t> deliveredBps() const;
  // How long the latest packet waited in a queue on the path: its delay over the least seen.
  std::optional<std::int64_t> queueDelayUs() const;
  double threshold() const { return trend_.threshold(); }

 private:
  void updateDelayRate(std::int64_t now_us);
  void countLoss(std::int64_t lost, std::int64_t total, std::int64_t now_us, bool from_feedback);
  std::int64_t responseTimeUs() const;
  std::int64_t clamp(std::int64_t bps) const { return range_.clamp(bps); }
  std::int64_t smaller() const { return std::min(delay_rate_.bps(), loss_rate_.bps()); }
  // A debug line for each cut of the estimate, with its reason.
  void logCut(std::string_view why, std::optional<std::int64_t> received_bps) const;

  Clock clock_;
  BitrateRange range_;

  PacketGroups groups_;
  DelayTrend trend_;
  DelayBasedRate delay_rate_;
  TrainCapacity trains_;
  LossBasedRate loss_rate_;

  struct Arrival {
    std::int64_t arrival_us;
    std::int64_t bytes;
  };
  std::deque<Arrival> arrivals_;  // received packets of the last window, by arrival
  struct Delivered {
    std::int64_t at_us;  // the injected clock
    std::int64_t bps;    // receivedBps() then
  };
  std::deque<Delivered> delivered_;  // the received rate at each report of the last two seconds
  std::optional<std::int64_t> first_arrival_us_;
  std::int64_t average_packet_bytes_ = 1200;
  std::int64_t round_trip_us_ = 100'000;
  // Arrival minus send time: the smallest seen (an empty path) and the latest.
  std::optional<std::int64_t> base_offset_us_;
  std::optional<std::int64_t> last_offset_us_;

  std::optional<std::int64_t> last_feedback_us_;
  std::optional<std::int64_t> first_unreported_send_us_;  // the first packet sent since the last feedback
  std::optional<std::int64_t> last_timeout_cut_us_;
};

}  // namespace kv::peer
