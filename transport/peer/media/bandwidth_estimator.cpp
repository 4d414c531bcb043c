#include "transport/peer/media/bandwidth_estimator.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log.h"

namespace kv::peer {
namespace {

constexpr std::int64_t kReceivedWindowUs = 500'000;
// deliveredBps() looks back this far.
constexpr std::int64_t kDeliveredWindowUs = 2'000'000;
// Loss with at least this much queueing delay is the path's queue overflowing, not noise.
constexpr std::int64_t kCongestedQueueUs = 25'000;
// Trains that typically go through at this many times the estimate show a path with room: a
// rising delay then is a busy end reading late, not a queue.
constexpr double kRoomFactor = 2.0;
constexpr double kNoLoss = 0.002;

constexpr std::int64_t kFeedbackTimeoutUs = 1'000'000;
// Receiver reports count for loss only after transport-wide feedback has been absent this long.
constexpr std::int64_t kFeedbackStaleUs = 2'000'000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(Clock clock) : clock_(std::move(clock)) {}

void BandwidthEstimator::setBounds(std::int64_t min_bps, std::int64_t start_bps, std::int64_t max_bps) {
  if (min_bps <= 0 || max_bps < min_bps) return;
  const bool first = range_.empty();
  const bool widened = max_bps > range_.max_bps;
  const std::int64_t learned = smaller();
  range_ = {min_bps, max_bps};
  delay_rate_.setRange(range_);
  loss_rate_.setRange(range_);
  if (first || (widened && clamp(start_bps) > learned)) {
    delay_rate_.set(start_bps);
    loss_rate_.set(start_bps);
  }
}

void BandwidthEstimator::logCut(std::string_view why, std::optional<std::int64_t> received_bps) const {
  platform::logDebug("bandwidth", "estimate down to {} kbit/s: {} (received {} kbit/s)", smaller() / 1000, why,
                     received_bps.value_or(-1000) / 1000);
}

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
    if (!first_arrival_us_) first_arrival_us_ = *packet.arrival_us;
    if (const auto delta = groups_.add(packet.send_us, *packet.arrival_us)) {
      if (delta->restart) {
        trend_.reset();  // restarted clocks or a long pause
      } else {
        trend_.add(delta->variation_ms, delta->arrival_us);
      }
    }
  }
  if (!arrivals_.empty()) {
    const std::int64_t newest = arrivals_.back().arrival_us;
    while (!arrivals_.empty() && arrivals_.front().arrival_us <= newest - kReceivedWindowUs) arrivals_.pop_front();
  }
  // Counted once a whole window has passed since the first packet: a part of one reads low.
  const auto received = receivedBps();
  if (received && arrivals_.back().arrival_us - *first_arrival_us_ >= kReceivedWindowUs) {
    delivered_.push_back({now, *received});
  }
  while (!delivered_.empty() && delivered_.front().at_us <= now - kDeliveredWindowUs) delivered_.pop_front();
  if (hasBounds() && base_offset_us_) {
    const bool cut = trains_.measure(
        packets, *base_offset_us_, now, [this] { return smaller(); },
        [this, now](std::int64_t narrow_bps) {
          // The path is far narrower than the estimate: under what it carries, at once (and no
          // lower than what got through of late, should a receiver's hiccup have spread the
          // trains out).
          const std::int64_t carried = std::max(narrow_bps, receivedBps().value_or(0));
          const auto below = static_cast<std::int64_t>(DelayBasedRate::kDecreaseFactor * static_cast<double>(carried));
          delay_rate_.congested(below, static_cast<double>(carried), now);
          loss_rate_.set(std::min(loss_rate_.bps(), below));
          loss_rate_.restartWindow(now);
          logCut("trains arrive far slower than the estimate", carried);
        });
    if (cut) return;
  }
  countLoss(lost, static_cast<std::int64_t>(packets.size()), now, true);
  updateDelayRate(now);
}

void BandwidthEstimator::onReceiverReport(double fraction_lost, std::optional<std::int64_t> round_trip_us) {
  const std::int64_t now = clock_();
  if (round_trip_us && *round_trip_us >= 0) round_trip_us_ = std::min<std::int64_t>(*round_trip_us, 2'000'000);
  if (last_feedback_us_ && now - *last_feedback_us_ < kFeedbackStaleUs) return;
  if (!std::isfinite(fraction_lost)) return;
  // A report stands for about a second of packets: judged on its own.
  loss_rate_.restartWindow(std::nullopt);
  constexpr std::int64_t kScale = 1000;
  countLoss(std::llround(std::clamp(fraction_lost, 0.0, 1.0) * kScale), kScale, now, false);
}

std::optional<std::int64_t> BandwidthEstimator::receivedBps() const {
  if (arrivals_.size() < 2) return std::nullopt;
  const std::int64_t span = arrivals_.back().arrival_us - arrivals_.front().arrival_us;
  if (span < kReceivedWindowUs / 2) return std::nullopt;
  std::int64_t bytes = 0;
  for (const auto& arrival : arrivals_) bytes += arrival.bytes;
  return bytes * 8 * 1'000'000 / kReceivedWindowUs;
}

std::optional<std::int64_t> BandwidthEstimator::deliveredBps() const {
  std::optional<std::int64_t> most;
  for (const auto& delivered : delivered_) most = std::max(most.value_or(0), delivered.bps);
  return most;
}

std::optional<std::int64_t> BandwidthEstimator::queueDelayUs() const {
  if (!base_offset_us_ || !last_offset_us_) return std::nullopt;
  return *last_offset_us_ - *base_offset_us_;
}

void BandwidthEstimator::updateDelayRate(std::int64_t now_us) {
  if (!hasBounds()) return;
  DelayBasedRate::Reading reading;
  reading.usage = trend_.usage();
  // A rising delay while the trains go through at well over the estimate, and nothing is lost,
  // is no queue of ours on the path: a busy receiver (or sender) reading its packets late. (A
  // receiver too busy to take them all loses some: then it counts.)
  const auto typical_train = trains_.typicalBps();
  reading.room = loss_rate_.lastLoss() < kNoLoss && typical_train &&
                 static_cast<double>(*typical_train) >= kRoomFactor * static_cast<double>(smaller());
  reading.received_bps = receivedBps();
  reading.carried_bps = trains_.capacityBps(now_us);
  reading.bottleneck_bps = trains_.bottleneckBps();
  reading.packet_bytes = average_packet_bytes_;
  reading.response_time_us = responseTimeUs();
  const auto change = delay_rate_.update(reading, now_us);
  if (change.raised_by_train_bps && loss_rate_.lastLoss() < LossBasedRate::kLightLoss) {
    loss_rate_.set(std::max(loss_rate_.bps(), clamp(*change.raised_by_train_bps)));
  }
  if (change.decreased) logCut("the delay grows (over-use)", reading.received_bps);
}

void BandwidthEstimator::countLoss(std::int64_t lost, std::int64_t total, std::int64_t now_us, bool from_feedback) {
  if (!hasBounds()) return;
  const auto window = loss_rate_.count(lost, total, now_us, from_feedback);
  if (!window) return;
  const auto received = receivedBps();
  const bool queue_full = from_feedback && queueDelayUs().value_or(0) >= kCongestedQueueUs;
  if (window->loss >= LossBasedRate::kLightLoss && queue_full && received) {
    // Loss while a queue stands on the path: it overflows, and its delay no longer grows for
    // the delay controller to see. Both controllers fall under what got through, so it drains.
    const auto below = static_cast<std::int64_t>(DelayBasedRate::kDecreaseFactor * static_cast<double>(*received));
    loss_rate_.set(std::min(loss_rate_.bps(), below));
    delay_rate_.congested(below, static_cast<double>(*received), std::nullopt);
    logCut("loss behind a standing queue", received);
  } else if (loss_rate_.follow(*window, smaller())) {
    logCut("heavy loss", received);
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
    delay_rate_.halve();
    logCut("no feedback", std::nullopt);
  }
  return clamp(smaller());
}

}  // namespace kv::peer
