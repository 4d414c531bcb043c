#include "transport/peer/media/delay_based_rate.h"

#include <algorithm>
#include <cmath>

namespace kv::peer {
namespace {

constexpr double kIncreasePerSecond = 1.08;
constexpr std::int64_t kMinAdditiveBpsPerSecond = 4'000;
// The rate climbs to this share of what the trains carried.
constexpr double kTrainUse = 0.75;
// The rate stays under this share of the rate a bottleneck spread the trains out to.
constexpr double kBottleneckUse = 0.8;

}  // namespace

std::int64_t aboveReceived(std::int64_t received_bps) {
  return static_cast<std::int64_t>(1.5 * static_cast<double>(received_bps)) + 10'000;
}

void DelayBasedRate::congested(std::int64_t below_bps, double carried_bps, std::optional<std::int64_t> now_us) {
  bps_ = clamp(std::min(bps_, below_bps));
  congested_mean_bps_ = carried_bps;
  congested_variance_ = 0;
  state_ = State::hold;
  if (now_us) last_decrease_us_ = now_us;
}

void DelayBasedRate::halve() {
  bps_ = clamp(bps_ / 2);
  state_ = State::hold;
}

DelayBasedRate::Change DelayBasedRate::update(const Reading& reading, std::int64_t now_us) {
  Change change;
  // The signal moves the state.
  switch (reading.usage) {
    case DelayUsage::over:
      state_ = reading.room ? State::hold : State::decrease;
      break;
    case DelayUsage::under:
      state_ = State::hold;
      break;
    case DelayUsage::normal:
      if (state_ == State::hold) state_ = State::increase;
      if (state_ == State::decrease) state_ = State::hold;
      break;
  }
  const double elapsed_s =
      last_update_us_ ? std::min(static_cast<double>(now_us - *last_update_us_) / 1e6, 1.0) : 0.0;
  last_update_us_ = now_us;
  const auto& received = reading.received_bps;

  // The rate the path last congested at, with its spread: a rate well above it means the path
  // got wider, and it is learned anew.
  const auto spread = [this] {
    return std::max(std::sqrt(congested_variance_), 0.05 * congested_mean_bps_.value_or(0));
  };
  const auto& carried = reading.carried_bps;
  const auto above_congested = [&](std::optional<std::int64_t> bps) {
    return congested_mean_bps_ && bps && static_cast<double>(*bps) > *congested_mean_bps_ + 3 * spread();
  };
  if (above_congested(received) || above_congested(carried)) congested_mean_bps_.reset();

  if (state_ == State::increase) {
    std::int64_t next = bps_;
    if (congested_mean_bps_) {
      // Near the rate that congested: about a packet more per response time.
      const double per_second = std::max<double>(
          kMinAdditiveBpsPerSecond,
          static_cast<double>(reading.packet_bytes * 8) * 1e6 / static_cast<double>(reading.response_time_us));
      next += static_cast<std::int64_t>(per_second * elapsed_s);
    } else {
      next = static_cast<std::int64_t>(static_cast<double>(bps_) * std::pow(kIncreasePerSecond, elapsed_s));
    }
    // The trains went through faster with no queue: the path has that room now.
    bool raised = false;
    if (carried && (!last_train_raise_us_ || now_us - *last_train_raise_us_ >= reading.response_time_us)) {
      const auto share = std::min(static_cast<std::int64_t>(kTrainUse * static_cast<double>(*carried)), 2 * bps_);
      if (share > next) {
        next = share;
        raised = true;
        last_train_raise_us_ = now_us;
      }
    }
    if (received) {
      // Never far above what actually went through: an encoder that sends less than allowed (a
      // mostly still screen) keeps its frames small.
      const auto limit = aboveReceived(*received);
      if (next > limit) next = std::max(limit, bps_);
    }
    if (raised) change.raised_by_train_bps = next;
    // Not past what the bottleneck let the trains through at (their median: a receiver that
    // reads its packets in batches makes some look faster, one that stalls others slower).
    if (reading.bottleneck_bps) {
      const auto under = static_cast<std::int64_t>(kBottleneckUse * static_cast<double>(*reading.bottleneck_bps));
      next = std::min(next, std::max(bps_, under));
    }
    bps_ = clamp(next);
  } else if (state_ == State::decrease) {
    if (!last_decrease_us_ || now_us - *last_decrease_us_ >= reading.response_time_us) {
      last_decrease_us_ = now_us;
      const double base = received ? static_cast<double>(*received) : static_cast<double>(bps_);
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
      bps_ = clamp(std::min(bps_, static_cast<std::int64_t>(kDecreaseFactor * base)));
      change.decreased = true;
    }
    state_ = State::hold;
  }
  return change;
}

}  // namespace kv::peer
