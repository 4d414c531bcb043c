#include "transport/peer/media/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/log.h"

namespace kv::peer {
namespace {

// Packets sent within this span of the group's first one belong to its burst.
constexpr std::int64_t kBurstUs = 5'000;
// A packet that arrives this soon after the group's last one, with less delay, belongs to it
// too (it waited behind the group in some queue).
constexpr std::int64_t kArrivalBurstUs = 5'000;
// A gap larger than this between groups means the clocks or the stream restarted.
constexpr std::int64_t kMaxGroupGapUs = 3'000'000;

constexpr std::size_t kTrendWindow = 20;
constexpr double kDelaySmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr int kMaxTrendSamples = 60;

constexpr double kThresholdStart = 12.5;
constexpr double kThresholdMin = 6;
constexpr double kThresholdMax = 600;
constexpr double kThresholdRise = 0.0087;  // per ms, while the trend lies above the threshold
constexpr double kThresholdFall = 0.039;   // per ms, while it lies below
constexpr double kThresholdOutlier = 15;   // a trend this far past the threshold does not move it
constexpr double kOverUseMs = 10;

constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr std::int64_t kMinAdditiveBpsPerSecond = 4'000;
constexpr double kReceivedHeadroom = 1.5;
constexpr std::int64_t kReceivedWindowUs = 500'000;

constexpr double kHeavyLoss = 0.10;
constexpr double kLightLoss = 0.02;
constexpr double kLossIncrease = 1.05;
constexpr std::int64_t kLossWindowUs = 250'000;
// Loss with at least this much queueing delay is the path's queue overflowing, not noise.
constexpr std::int64_t kCongestedQueueUs = 25'000;
constexpr std::int64_t kLossWindowPackets = 50;

// Packets sent this close after one another belong to one train (a frame, paced).
constexpr std::int64_t kTrainGapUs = 5'000;
// A train is measured over its later half, past any burst a bucket lets through at once; it
// needs this many packets, and spans that times and rates can be read over.
constexpr std::size_t kTrainPackets = 8;
constexpr std::int64_t kTrainLeastSendUs = 500;
constexpr std::int64_t kTrainLeastArrivalUs = 1'000;
// Trains that carried more than the estimate count for this long.
constexpr std::int64_t kTrainWindowUs = 1'000'000;
// The estimate climbs to this share of what the trains carried.
constexpr double kTrainUse = 0.75;
// The estimate stays under this share of the rate a bottleneck spread the trains out to.
constexpr double kBottleneckUse = 0.8;
// Trains that typically go through at this many times the estimate show a path with room: a
// rising delay then is a busy end reading late, not a queue.
constexpr double kRoomFactor = 2.0;
constexpr double kNoLoss = 0.002;
// This many trains in a row arriving at under half the estimate behind a queue cut it.
constexpr int kNarrowTrains = 2;

constexpr std::int64_t kFeedbackTimeoutUs = 1'000'000;
// Receiver reports count for loss only after transport-wide feedback has been absent this long.
constexpr std::int64_t kFeedbackStaleUs = 2'000'000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(Clock clock) : clock_(std::move(clock)) {}

void BandwidthEstimator::setBounds(std::int64_t min_bps, std::int64_t start_bps, std::int64_t max_bps) {
  if (min_bps <= 0 || max_bps < min_bps) return;
  const bool first = max_bps_ == 0;
  const bool widened = max_bps > max_bps_;
  min_bps_ = min_bps;
  max_bps_ = max_bps;
  if (first || (widened && clamp(start_bps) > std::min(delay_bps_, loss_bps_))) {
    delay_bps_ = loss_bps_ = clamp(start_bps);
  } else {
    delay_bps_ = clamp(delay_bps_);
    loss_bps_ = clamp(loss_bps_);
  }
}

void BandwidthEstimator::logCut(std::string_view why, std::optional<std::int64_t> received_bps) const {
  platform::logDebug("bandwidth", "estimate down to {} kbit/s: {} (received {} kbit/s)",
                     std::min(delay_bps_, loss_bps_) / 1000, why, received_bps.value_or(-1000) / 1000);
}

std::int64_t BandwidthEstimator::clamp(std::int64_t bps) const { return std::clamp(bps, min_bps_, max_bps_); }

std::int64_t BandwidthEstimator::responseTimeUs() const { return round_trip_us_ + 100'000; }

void BandwidthEstimator::packetSent() {
  if (!first_unreported_send_us_) first_unreported_send_us_ = clock_();
}

void BandwidthEstimator::onTransportFeedback(const std::vector<PacketFeedback>& packets) {
  if (packets.empty()) return;
  const std::int64_t now = clock_();
  last_feedback_us_ = now;
  first_unreported_send_us_.reset();
  std::int64_t lost = 0;
  for (const auto& packet : packets) {
    if (!packet.arrival_us) {
      ++lost;
      continue;
    }
    average_packet_bytes_ = (average_packet_bytes_ * 15 + packet.bytes) / 16;
    const std::int64_t offset = *packet.arrival_us - packet.send_us;
    if (!base_offset_us_ || offset < *base_offset_us_) base_offset_us_ = offset;
    last_offset_us_ = offset;
    arrivals_.push_back({*packet.arrival_us, packet.bytes});
    addToGroups(packet.send_us, *packet.arrival_us);
  }
  if (!arrivals_.empty()) {
    const std::int64_t newest = arrivals_.back().arrival_us;
    while (!arrivals_.empty() && arrivals_.front().arrival_us <= newest - kReceivedWindowUs) arrivals_.pop_front();
  }
  if (measureTrains(packets, now)) return;
  countLoss(lost, static_cast<std::int64_t>(packets.size()), now, true);
  updateDelayRate(now);
}

bool BandwidthEstimator::measureTrains(const std::vector<PacketFeedback>& packets, std::int64_t now_us) {
  if (!hasBounds()) return false;
  std::size_t begin = 0;
  bool cut = false;
  for (std::size_t i = 1; i <= packets.size(); ++i) {
    if (i < packets.size()) {
      const std::int64_t gap = packets[i].send_us - packets[i - 1].send_us;
      if (gap >= 0 && gap <= kTrainGapUs) continue;
    }
    cut = measureTrain(packets, begin, i, now_us) || cut;
    begin = i;
  }
  for (auto* trains : {&free_trains_, &bottleneck_trains_, &all_trains_}) {
    while (!trains->empty() && trains->front().at_us <= now_us - kTrainWindowUs) trains->pop_front();
  }
  return cut;
}

bool BandwidthEstimator::measureTrain(const std::vector<PacketFeedback>& packets, std::size_t begin,
                                      std::size_t end, std::int64_t now_us) {
  if (end - begin < kTrainPackets || !base_offset_us_) return false;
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
  const bool queued = r.last_offset - *base_offset_us_ >= kCongestedQueueUs;
  if (!whole) all_trains_.push_back({now_us, carried_bps});
  // Spread out on the way: something slower than the pacer, the path's bottleneck, set the pace.
  if (!whole && sent_bps >= 3 * arrived_bps / 2) bottleneck_trains_.push_back({now_us, arrived_bps});
  if (!queued && !lost && !whole) {
    free_trains_.push_back({now_us, carried_bps});
    narrow_trains_ = 0;
    return false;
  }
  const std::int64_t estimate_bps = std::min(delay_bps_, loss_bps_);
  if (2 * arrived_bps >= estimate_bps || sent_bps < 2 * arrived_bps) {
    narrow_trains_ = 0;
    return false;
  }
  narrow_train_bps_ = narrow_trains_ == 0 ? arrived_bps : std::max(narrow_train_bps_, arrived_bps);
  if (++narrow_trains_ < kNarrowTrains) return false;
  // The path is far narrower than the estimate: under what it carries, at once (and no lower
  // than what got through of late, should a receiver's hiccup have spread the trains out).
  narrow_trains_ = 0;
  const std::int64_t carried = std::max(narrow_train_bps_, receivedBps().value_or(0));
  const auto below = clamp(static_cast<std::int64_t>(kDecreaseFactor * static_cast<double>(carried)));
  delay_bps_ = std::min(delay_bps_, below);
  loss_bps_ = std::min(loss_bps_, below);
  congested_mean_bps_ = static_cast<double>(carried);
  congested_variance_ = 0;
  state_ = RateState::hold;
  last_decrease_us_ = now_us;
  free_trains_.clear();
  bottleneck_trains_.clear();
  all_trains_.clear();
  window_lost_ = window_total_ = 0;
  loss_window_start_us_ = now_us;
  logCut("trains arrive far slower than the estimate", carried);
  return true;
}

std::optional<std::int64_t> BandwidthEstimator::medianRate(const std::deque<TrainRate>& trains) {
  if (trains.empty()) return std::nullopt;
  std::vector<std::int64_t> rates;
  for (const auto& train : trains) rates.push_back(train.bps);
  const auto middle = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
  std::nth_element(rates.begin(), middle, rates.end());
  return *middle;
}

std::optional<std::int64_t> BandwidthEstimator::trainCapacityBps(std::int64_t now_us) const {
  std::optional<std::int64_t> best;
  for (const auto& train : free_trains_) {
    if (train.at_us > now_us - kTrainWindowUs && (!best || train.bps > *best)) best = train.bps;
  }
  return best;
}

void BandwidthEstimator::onReceiverReport(double fraction_lost, std::optional<std::int64_t> round_trip_us) {
  const std::int64_t now = clock_();
  if (round_trip_us && *round_trip_us >= 0) round_trip_us_ = std::min<std::int64_t>(*round_trip_us, 2'000'000);
  if (last_feedback_us_ && now - *last_feedback_us_ < kFeedbackStaleUs) return;
  if (!std::isfinite(fraction_lost)) return;
  // A report stands for about a second of packets: judged on its own.
  window_lost_ = window_total_ = 0;
  loss_window_start_us_.reset();
  constexpr std::int64_t kScale = 1000;
  countLoss(std::llround(std::clamp(fraction_lost, 0.0, 1.0) * kScale), kScale, now, false);
}

void BandwidthEstimator::addToGroups(std::int64_t send_us, std::int64_t arrival_us) {
  if (!current_) {
    current_ = Group{send_us, send_us, arrival_us, arrival_us};
    return;
  }
  Group& group = *current_;
  if (send_us < group.first_send_us) return;  // reordered behind a later burst: no information
  const bool same_burst = send_us - group.first_send_us <= kBurstUs;
  const std::int64_t arrival_gap = arrival_us - group.last_arrival_us;
  const std::int64_t variation = (arrival_us - group.last_arrival_us) - (send_us - group.last_send_us);
  const bool queued_behind = arrival_gap < kArrivalBurstUs && variation < 0;
  if (same_burst || queued_behind) {
    group.last_send_us = std::max(group.last_send_us, send_us);
    group.last_arrival_us = std::max(group.last_arrival_us, arrival_us);
    return;
  }
  // The burst is complete: compare it with the one before.
  if (previous_) {
    const std::int64_t send_delta = group.last_send_us - previous_->last_send_us;
    const std::int64_t arrival_delta = group.last_arrival_us - previous_->last_arrival_us;
    if (arrival_delta < 0 || arrival_delta > kMaxGroupGapUs || send_delta > kMaxGroupGapUs) {
      // Restarted clocks or a long pause: start the trend over.
      trend_points_.clear();
      first_arrival_ms_.reset();
      accumulated_delay_ms_ = smoothed_delay_ms_ = 0;
      delay_samples_ = 0;
    } else {
      onDelayVariation(static_cast<double>(arrival_delta - send_delta) / 1000.0, group.last_arrival_us);
    }
  }
  previous_ = group;
  current_ = Group{send_us, send_us, arrival_us, arrival_us};
}

void BandwidthEstimator::onDelayVariation(double variation_ms, std::int64_t arrival_us) {
  const double arrival_ms = static_cast<double>(arrival_us) / 1000.0;
  if (!first_arrival_ms_) first_arrival_ms_ = arrival_ms;
  accumulated_delay_ms_ += variation_ms;
  smoothed_delay_ms_ = kDelaySmoothing * smoothed_delay_ms_ + (1 - kDelaySmoothing) * accumulated_delay_ms_;
  delay_samples_ = std::min(delay_samples_ + 1, kMaxTrendSamples);
  trend_points_.push_back({arrival_ms - *first_arrival_ms_, smoothed_delay_ms_});
  if (trend_points_.size() > kTrendWindow) trend_points_.pop_front();
  if (trend_points_.size() < kTrendWindow) return;

  // Least-squares slope of the smoothed delay over arrival time.
  double mean_x = 0;
  double mean_y = 0;
  for (const auto& point : trend_points_) {
    mean_x += point.arrival_ms;
    mean_y += point.smoothed_delay_ms;
  }
  mean_x /= static_cast<double>(trend_points_.size());
  mean_y /= static_cast<double>(trend_points_.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& point : trend_points_) {
    numerator += (point.arrival_ms - mean_x) * (point.smoothed_delay_ms - mean_y);
    denominator += (point.arrival_ms - mean_x) * (point.arrival_ms - mean_x);
  }
  if (denominator <= 0) return;
  const double slope = numerator / denominator;
  detect(static_cast<double>(delay_samples_) * slope * kTrendGain, arrival_us);
}

void BandwidthEstimator::detect(double trend, std::int64_t arrival_us) {
  const double elapsed_ms =
      last_detect_us_ ? static_cast<double>(std::max<std::int64_t>(arrival_us - *last_detect_us_, 0)) / 1000.0 : 0;
  last_detect_us_ = arrival_us;
  if (trend > threshold_) {
    over_using_ms_ = over_using_ms_ < 0 ? elapsed_ms / 2 : over_using_ms_ + elapsed_ms;
    ++over_use_count_;
    if (over_using_ms_ > kOverUseMs && over_use_count_ > 1 && trend >= previous_trend_) {
      over_using_ms_ = 0;
      over_use_count_ = 0;
      usage_ = Usage::over;
    }
  } else if (trend < -threshold_) {
    over_using_ms_ = -1;
    over_use_count_ = 0;
    usage_ = Usage::under;
  } else {
    over_using_ms_ = -1;
    over_use_count_ = 0;
    usage_ = Usage::normal;
  }
  previous_trend_ = trend;
  adaptThreshold(trend, arrival_us);
}

void BandwidthEstimator::adaptThreshold(double trend, std::int64_t arrival_us) {
  if (!last_threshold_update_us_) last_threshold_update_us_ = arrival_us;
  const double magnitude = std::fabs(trend);
  if (magnitude > threshold_ + kThresholdOutlier) {
    // A spike (a key frame, a stall) says nothing about the noise of the path.
    last_threshold_update_us_ = arrival_us;
    return;
  }
  const double gain = magnitude < threshold_ ? kThresholdFall : kThresholdRise;
  const double elapsed_ms = std::min(static_cast<double>(arrival_us - *last_threshold_update_us_) / 1000.0, 100.0);
  threshold_ = std::clamp(threshold_ + gain * (magnitude - threshold_) * std::max(elapsed_ms, 0.0), kThresholdMin,
                          kThresholdMax);
  last_threshold_update_us_ = arrival_us;
}

std::optional<std::int64_t> BandwidthEstimator::receivedBps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = arrivals_.back().arrival_us - arrivals_.front().arrival_us;
  if (span < kReceivedWindowUs / 2) return std::nullopt;
  std::int64_t bytes = 0;
  for (const auto& arrival : arrivals_) bytes += arrival.bytes;
  return bytes * 8 * 1'000'000 / kReceivedWindowUs;
}

void BandwidthEstimator::updateDelayRate(std::int64_t now_us) {
  if (!hasBounds()) return;
  // A rising delay while the trains go through at well over the estimate, and nothing is lost,
  // is no queue of ours on the path: a busy receiver (or sender) reading its packets late. (A
  // receiver too busy to take them all loses some: then it counts.)
  const auto typical_train = medianRate(all_trains_);
  const bool room = last_loss_ < kNoLoss && typical_train &&
                    static_cast<double>(*typical_train) >=
                        kRoomFactor * static_cast<double>(std::min(delay_bps_, loss_bps_));
  // The signal moves the state.
  switch (usage_) {
    case Usage::over:
      state_ = room ? RateState::hold : RateState::decrease;
      break;
    case Usage::under:
      state_ = RateState::hold;
      break;
    case Usage::normal:
      if (state_ == RateState::hold) state_ = RateState::increase;
      if (state_ == RateState::decrease) state_ = RateState::hold;
      break;
  }
  const double elapsed_s =
      last_rate_update_us_ ? std::min(static_cast<double>(now_us - *last_rate_update_us_) / 1e6, 1.0) : 0.0;
  last_rate_update_us_ = now_us;
  const auto received = receivedBps();

  // The rate the path last congested at, with its spread: a rate well above it means the path
  // got wider, and it is learned anew.
  const auto spread = [this] {
    return std::max(std::sqrt(congested_variance_), 0.05 * congested_mean_bps_.value_or(0));
  };
  const auto carried = trainCapacityBps(now_us);
  const auto above_congested = [&](std::optional<std::int64_t> bps) {
    return congested_mean_bps_ && bps && static_cast<double>(*bps) > *congested_mean_bps_ + 3 * spread();
  };
  if (above_congested(received) || above_congested(carried)) congested_mean_bps_.reset();

  if (state_ == RateState::increase) {
    std::int64_t next = delay_bps_;
    if (congested_mean_bps_) {
      // Near the rate that congested: about a packet more per response time.
      const double per_second = std::max<double>(
          kMinAdditiveBpsPerSecond,
          static_cast<double>(average_packet_bytes_ * 8) * 1e6 / static_cast<double>(responseTimeUs()));
      next += static_cast<std::int64_t>(per_second * elapsed_s);
    } else {
      next = static_cast<std::int64_t>(static_cast<double>(delay_bps_) * std::pow(kIncreasePerSecond, elapsed_s));
    }
    // The trains went through faster with no queue: the path has that room now.
    bool raised = false;
    if (carried && (!last_train_raise_us_ || now_us - *last_train_raise_us_ >= responseTimeUs())) {
      const auto share = std::min(static_cast<std::int64_t>(kTrainUse * static_cast<double>(*carried)), 2 * delay_bps_);
      if (share > next) {
        next = share;
        raised = true;
        last_train_raise_us_ = now_us;
      }
    }
    if (received) {
      // Never far above what actually went through: an encoder that sends less than allowed (a
      // mostly still screen) keeps its frames small.
      const auto limit = static_cast<std::int64_t>(kReceivedHeadroom * static_cast<double>(*received)) + 10'000;
      if (next > limit) next = std::max(limit, delay_bps_);
    }
    if (raised && last_loss_ < kLightLoss) loss_bps_ = std::max(loss_bps_, clamp(next));
    // Not past what the bottleneck let the trains through at (their median: a receiver that
    // reads its packets in batches makes some look faster, one that stalls others slower).
    if (const auto bottleneck = medianRate(bottleneck_trains_)) {
      const auto under = static_cast<std::int64_t>(kBottleneckUse * static_cast<double>(*bottleneck));
      next = std::min(next, std::max(delay_bps_, under));
    }
    delay_bps_ = clamp(next);
  } else if (state_ == RateState::decrease) {
    if (!last_decrease_us_ || now_us - *last_decrease_us_ >= responseTimeUs()) {
      last_decrease_us_ = now_us;
      const double base = received ? static_cast<double>(*received) : static_cast<double>(delay_bps_);
      if (received) {
        const double rate = static_cast<double>(*received);
        if (congested_mean_bps_ && rate < *congested_mean_bps_ - 3 * spread()) congested_mean_bps_.reset();
        if (!congested_mean_bps_) {
          congested_mean_bps_ = rate;
          congested_variance_ = 0;
        } else {
          constexpr double kWeight = 0.05;
          const double deviation = rate - *congested_mean_bps_;
          *congested_mean_bps_ += kWeight * deviation;
          congested_variance_ = (1 - kWeight) * congested_variance_ + kWeight * deviation * deviation;
        }
      }
      delay_bps_ = clamp(std::min(delay_bps_, static_cast<std::int64_t>(kDecreaseFactor * base)));
      logCut("the delay grows (over-use)", received);
    }
    state_ = RateState::hold;
  }
}

void BandwidthEstimator::countLoss(std::int64_t lost, std::int64_t total, std::int64_t now_us, bool from_feedback) {
  if (!hasBounds() || total <= 0) return;
  if (!loss_window_start_us_) loss_window_start_us_ = now_us;
  window_lost_ += lost;
  window_total_ += total;
  const std::int64_t window_us = now_us - *loss_window_start_us_;
  if (from_feedback && (window_us < kLossWindowUs || window_total_ < kLossWindowPackets)) return;
  const double loss = static_cast<double>(window_lost_) / static_cast<double>(window_total_);
  last_loss_ = loss;
  window_lost_ = window_total_ = 0;
  loss_window_start_us_ = now_us;
  const auto received = receivedBps();
  const bool queue_full = from_feedback && base_offset_us_ && last_offset_us_ &&
                          *last_offset_us_ - *base_offset_us_ >= kCongestedQueueUs;
  if (loss >= kLightLoss && queue_full && received) {
    // Loss while a queue stands on the path: it overflows, and its delay no longer grows for
    // the delay controller to see. Both controllers fall under what got through, so it drains.
    const auto below = static_cast<std::int64_t>(kDecreaseFactor * static_cast<double>(*received));
    loss_bps_ = clamp(std::min(loss_bps_, below));
    delay_bps_ = clamp(std::min(delay_bps_, below));
    logCut("loss behind a standing queue", received);
    congested_mean_bps_ = static_cast<double>(*received);
    congested_variance_ = 0;
    state_ = RateState::hold;
  } else if (loss > kHeavyLoss) {
    // Heavy loss: down in proportion, from what is being sent now.
    const std::int64_t sending = std::min(loss_bps_, delay_bps_);
    loss_bps_ = clamp(static_cast<std::int64_t>(static_cast<double>(sending) * (1 - 0.5 * loss)));
    logCut("heavy loss", received);
  } else if (loss < kLightLoss) {
    // Up 5 % a second (the reports of a receiver come about once a second).
    const double seconds = from_feedback ? std::min(static_cast<double>(window_us) / 1e6, 1.0) : 1.0;
    loss_bps_ = clamp(static_cast<std::int64_t>(static_cast<double>(loss_bps_) * std::pow(kLossIncrease, seconds)));
  }
}

std::int64_t BandwidthEstimator::estimate() {
  if (!hasBounds()) return 0;
  const std::int64_t now = clock_();
  // Packets went out and nothing came back for a while: the receiver is flooded or the path
  // is gone. Halve the rate each timeout until feedback returns.
  if (last_feedback_us_ && first_unreported_send_us_ &&
      now - *first_unreported_send_us_ >= kFeedbackTimeoutUs + round_trip_us_ &&
      (!last_timeout_cut_us_ || now - *last_timeout_cut_us_ >= kFeedbackTimeoutUs)) {
    last_timeout_cut_us_ = now;
    delay_bps_ = clamp(delay_bps_ / 2);
    logCut("no feedback", std::nullopt);
    state_ = RateState::hold;
  }
  return clamp(std::min(delay_bps_, loss_bps_));
}

}  // namespace kv::peer
