#pragma once

// How many bits per second the media path takes, judged from what the receiver reports back:
// the send-side congestion control of WebRTC video.
//
// Two controllers, the smaller estimate wins, clamped to the bounds the session sets:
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

namespace kv::peer {

// One packet of a transport-wide feedback report.
struct PacketFeedback {
  std::int64_t send_us = 0;                // the sender's clock when it left
  std::optional<std::int64_t> arrival_us;  // the receiver's clock; nothing when it was lost
  std::int64_t bytes = 0;
};

class BandwidthEstimator {
 public:
  using Clock = std::function<std::int64_t()>;

  // What the delay trend says about the path.
  enum class Usage { normal, over, under };
  // What the delay controller does with its rate.
  enum class RateState { hold, increase, decrease };

  explicit BandwidthEstimator(Clock clock);

  // The range the estimate stays in, taking effect at once. The first call starts the estimate
  // at `start_bps`, and so does a call that raises the maximum (a wider route) with a start
  // above the estimate; otherwise the estimate learned so far is kept, clamped into the range.
  // Ignored unless 0 < min <= max (start is clamped into the range).
  void setBounds(std::int64_t min_bps, std::int64_t start_bps, std::int64_t max_bps);
  bool hasBounds() const { return max_bps_ > 0; }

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
  Usage usage() const { return usage_; }
  RateState rateState() const { return state_; }
  std::int64_t delayBasedBps() const { return delay_bps_; }
  std::int64_t lossBasedBps() const { return loss_bps_; }
  // What the receiver got over the last half second, by the feedback; nothing before enough.
  std::optional<std::int64_t> receivedBps() const;
  double threshold() const { return threshold_; }

 private:
  struct Group {
    std::int64_t first_send_us = 0;
    std::int64_t last_send_us = 0;
    std::int64_t first_arrival_us = 0;
    std::int64_t last_arrival_us = 0;
  };
  struct TrendPoint {
    double arrival_ms;
    double smoothed_delay_ms;
  };

  void addToGroups(std::int64_t send_us, std::int64_t arrival_us);
  // The trains of one report, in send order; returns true when they cut the estimate.
  bool measureTrains(const std::vector<PacketFeedback>& packets, std::int64_t now_us);
  bool measureTrain(const std::vector<PacketFeedback>& packets, std::size_t begin, std::size_t end,
                    std::int64_t now_us);
  // The highest rate a train carried with no queue behind it, over the last window.
  std::optional<std::int64_t> trainCapacityBps(std::int64_t now_us) const;
  void onDelayVariation(double variation_ms, std::int64_t arrival_us);
  void detect(double trend, std::int64_t arrival_us);
  void adaptThreshold(double trend, std::int64_t arrival_us);
  void updateDelayRate(std::int64_t now_us);
  void countLoss(std::int64_t lost, std::int64_t total, std::int64_t now_us, bool from_feedback);
  std::int64_t responseTimeUs() const;
  std::int64_t clamp(std::int64_t bps) const;
  // A debug line for each cut of the estimate, with its reason.
  void logCut(std::string_view why, std::optional<std::int64_t> received_bps) const;

  Clock clock_;
  std::int64_t min_bps_ = 0;
  std::int64_t max_bps_ = 0;

  // Packet groups.
  std::optional<Group> current_;
  std::optional<Group> previous_;

  // Trendline.
  std::deque<TrendPoint> trend_points_;
  std::optional<double> first_arrival_ms_;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  int delay_samples_ = 0;

  // Over-use detection.
  double threshold_ = 12.5;
  std::optional<std::int64_t> last_threshold_update_us_;
  double previous_trend_ = 0;
  double over_using_ms_ = -1;
  int over_use_count_ = 0;
  std::optional<std::int64_t> last_detect_us_;
  Usage usage_ = Usage::normal;

  // Delay-based rate.
  RateState state_ = RateState::hold;
  std::int64_t delay_bps_ = 0;
  std::optional<std::int64_t> last_rate_update_us_;
  std::optional<std::int64_t> last_decrease_us_;
  std::optional<double> congested_mean_bps_;  // mean received rate at the decreases so far
  double congested_variance_ = 0;
  struct Arrival {
    std::int64_t arrival_us;
    std::int64_t bytes;
  };
  std::deque<Arrival> arrivals_;  // received packets of the last window, by arrival
  std::int64_t average_packet_bytes_ = 1200;
  std::int64_t round_trip_us_ = 100'000;
  // Arrival minus send time: the smallest seen (an empty path) and the latest.
  std::optional<std::int64_t> base_offset_us_;
  std::optional<std::int64_t> last_offset_us_;

  // Trains.
  struct TrainRate {
    std::int64_t at_us;  // the injected clock when reported
    std::int64_t bps;
  };
  std::deque<TrainRate> free_trains_;        // carried with no queue behind them
  std::deque<TrainRate> bottleneck_trains_;  // arrived spread out: the bottleneck's rate
  std::deque<TrainRate> all_trains_;
  static std::optional<std::int64_t> medianRate(const std::deque<TrainRate>& trains);
  int narrow_trains_ = 0;              // in a row, arriving at under half the estimate behind a queue
  std::int64_t narrow_train_bps_ = 0;  // the fastest of those
  std::optional<std::int64_t> last_train_raise_us_;

  // Loss-based rate.
  std::int64_t loss_bps_ = 0;
  double last_loss_ = 0;  // of the last loss window
  std::int64_t window_lost_ = 0;
  std::int64_t window_total_ = 0;
  std::optional<std::int64_t> loss_window_start_us_;
  std::optional<std::int64_t> last_feedback_us_;
  std::optional<std::int64_t> first_unreported_send_us_;  // the first packet sent since the last feedback
  std::optional<std::int64_t> last_timeout_cut_us_;
};

}  // namespace kv::peer
