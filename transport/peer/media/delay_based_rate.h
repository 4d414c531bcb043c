#pragma once

// The rate the delay trend allows: increase, hold or decrease, moved by what the trend says.
// - Over-use decreases it to a fraction of what the receiver got, at most once per response time
//   (unless the path shows room: then it holds); under-use (a queue draining) holds it; a normal
//   trend lets it increase again.
// - Increasing, it grows by a share a second while far from the rate the path last congested at,
//   by about a packet per response time near it; a train that went through faster with no queue
//   lifts it to a share of what that train carried (at most doubling per response time). It never
//   climbs far above what the receiver got, nor past a share of the rate a bottleneck spreads the
//   trains out to.
// - The rate the path congested at is learned with its spread: a rate well above it means the path
//   got wider, and it is learned anew.
//
// Times are the injected clock, in microseconds. Not thread-safe.

#include <cstdint>
#include <optional>

#include "transport/peer/media/bitrate_range.h"

#include "transport/peer/media/delay_trend.h"

namespace kv::peer {

// The most a sender may go up to on a path that got `received_bps` through of late: one and a
// half times that, and a little.
std::int64_t aboveReceived(std::int64_t received_bps);

class DelayBasedRate {
 public:
  // What the controller does with its rate.
  enum class State { hold, increase, decrease };
  // A decrease goes to this share of what the receiver got.
  static constexpr double kDecreaseFactor = 0.85;

  // What the path showed when the rate was updated.
  struct Reading {
    DelayUsage usage = DelayUsage::normal;
    bool room = false;  // the trains show room: a rising delay is no queue of ours
    std::optional<std::int64_t> received_bps;    // what the receiver got of late
    std::optional<std::int64_t> carried_bps;     // the trains' capacity
    std::optional<std::int64_t> bottleneck_bps;  // the rate a bottleneck spread the trains to
    std::int64_t packet_bytes = 1200;            // the mean packet
    std::int64_t response_time_us = 200'000;
  };
  // What an update did.
  struct Change {
    bool decreased = false;
    // Raised to this by a train (before the bottleneck's limit): the loss-based rate may follow.
    std::optional<std::int64_t> raised_by_train_bps;
  };

  // The range the rate stays in (0 < min <= max), and the rate itself, clamped into it.
  void setRange(const BitrateRange& range) {
    range_ = range;
    bps_ = range_.clamp(bps_);
  }
  void set(std::int64_t bps) { bps_ = range_.clamp(bps); }
  std::int64_t bps() const { return bps_; }
  State state() const { return state_; }

  Change update(const Reading& reading, std::int64_t now_us);
  // The path congested at `carried_bps`: the rate goes under `below_bps` and holds; `now_us`, when
  // given, counts as a decrease (the next waits a response time).
  void congested(std::int64_t below_bps, double carried_bps, std::optional<std::int64_t> now_us);
  // No feedback: half the rate, held.
  void halve();

 private:
  std::int64_t clamp(std::int64_t bps) const { return range_.clamp(bps); }

  BitrateRange range_;
  std::int64_t bps_ = 0;
  State state_ = State::hold;
  std::optional<std::int64_t> last_update_us_;
  std::optional<std::int64_t> last_decrease_us_;
  std::optional<std::int64_t> last_train_raise_us_;
  std::optional<double> congested_mean_bps_;  // mean received rate at the decreases so far
  double congested_variance_ = 0;
};

}  // namespace kv::peer
