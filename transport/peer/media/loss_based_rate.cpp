/*
 * Tracks one loss window and one loss-driven rate. count adds packets to the window and returns it
 * once it closes. follow then moves the rate, always clamped to the range.
 */
#include "transport/peer/media/loss_based_rate.h"

#include <algorithm>
#include <cmath>

namespace kv::peer {
namespace {

constexpr double kLossIncrease = 1.05;
constexpr std::int64_t kWindowUs = 250'000;
constexpr std::int64_t kWindowPackets = 50;

}  // namespace

void LossBasedRate::restartWindow(std::optional<std::int64_t> now_us) {
  window_lost_ = window_total_ = 0;
  window_start_us_ = now_us;
}

std::optional<LossBasedRate::Window> LossBasedRate::count(std::int64_t lost, std::int64_t total, std::int64_t now_us,
                                                          bool from_feedback) {
  // A report with no packets is ignored: it starts no window and cannot divide by zero.
  if (total <= 0) return std::nullopt;
  if (!window_start_us_) window_start_us_ = now_us;
  window_lost_ += lost;
  window_total_ += total;
  const std::int64_t window_us = now_us - *window_start_us_;
  // Both limits must be reached: 300 ms with only 40 packets keeps the window open.
  if (from_feedback && (window_us < kWindowUs || window_total_ < kWindowPackets)) return std::nullopt;
  const double loss = static_cast<double>(window_lost_) / static_cast<double>(window_total_);
  last_loss_ = loss;
  // The closed window's length becomes its seconds, capped at 1. A 250 ms feedback window counts
  // as 0.25; a receiver report always counts as 1.
  restartWindow(now_us);
  // (a receiver's reports come about once a second)
  return Window{loss, from_feedback ? std::min(static_cast<double>(window_us) / 1e6, 1.0) : 1.0};
}

bool LossBasedRate::follow(const Window& window, std::int64_t sending_bps) {
  if (window.loss > kHeavyLoss) {
    // Heavy loss: down in proportion, from what is being sent now.
    bps_ = clamp(static_cast<std::int64_t>(static_cast<double>(sending_bps) * (1 - 0.5 * window.loss)));
    return true;
  }
  if (window.loss < kLightLoss) {
    // Growth scales with window length: 0.25 s multiplies by 1.05^0.25 ≈ 1.0123, and four such
    // windows compound to 5 %.
    bps_ = clamp(static_cast<std::int64_t>(static_cast<double>(bps_) * std::pow(kLossIncrease, window.seconds)));
  }
  // Also false when the rate grew or held.
  return false;
}

}  // namespace kv::peer
