/*
 * Turns the delay variations of packet groups into a usage verdict. add accumulates each
 * variation, smooths the total exponentially, and keeps the last 20 points of arrival time and
 * smoothed delay. Once that window is full it fits a least-squares slope, and detect compares the
 * slope, scaled, with the threshold to set usage. adaptThreshold then moves the threshold toward
 * the trend's size. reset clears only the trendline, so the threshold, usage and detection timing
 * carry over.
 */
#include "transport/peer/media/delay_trend.h"

#include <algorithm>
#include <cmath>

namespace kv::peer {
namespace {

constexpr std::size_t kTrendWindow = 20;
constexpr double kDelaySmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr int kMaxTrendSamples = 60;

constexpr double kThresholdMin = 6;
constexpr double kThresholdMax = 600;
constexpr double kThresholdRise = 0.0087;  // per ms, while the trend lies above the threshold
constexpr double kThresholdFall = 0.039;   // per ms, while it lies below
constexpr double kThresholdOutlier = 15;   // a trend this far past the threshold does not move it
constexpr double kOverUseMs = 10;

}  // namespace

// The next add sets the time origin afresh, and no verdict comes until 20 new points have filled
// the window.
void DelayTrend::reset() {
  points_.clear();
  first_arrival_ms_.reset();
  accumulated_delay_ms_ = smoothed_delay_ms_ = 0;
  samples_ = 0;
}

void DelayTrend::add(double variation_ms, std::int64_t arrival_us) {
  const double arrival_ms = static_cast<double>(arrival_us) / 1000.0;
  if (!first_arrival_ms_) first_arrival_ms_ = arrival_ms;
  accumulated_delay_ms_ += variation_ms;
  smoothed_delay_ms_ = kDelaySmoothing * smoothed_delay_ms_ + (1 - kDelaySmoothing) * accumulated_delay_ms_;
  samples_ = std::min(samples_ + 1, kMaxTrendSamples);
  // Arrival times are taken relative to the first one, so the sums in the fit stay small.
  points_.push_back({arrival_ms - *first_arrival_ms_, smoothed_delay_ms_});
  if (points_.size() > kTrendWindow) points_.pop_front();
  if (points_.size() < kTrendWindow) return;

  // Least-squares slope of the smoothed delay over arrival time.
  double mean_x = 0;
  double mean_y = 0;
  for (const auto& point : points_) {
    mean_x += point.arrival_ms;
    mean_y += point.smoothed_delay_ms;
  }
  mean_x /= static_cast<double>(points_.size());
  mean_y /= static_cast<double>(points_.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& point : points_) {
    numerator += (point.arrival_ms - mean_x) * (point.smoothed_delay_ms - mean_y);
    denominator += (point.arrival_ms - mean_x) * (point.arrival_ms - mean_x);
  }
  // Zero only when every point in the window shares one arrival time; that group then leaves usage
  // untouched.
  if (denominator <= 0) return;
  const double slope = numerator / denominator;
  // The trend is samples × slope × 4. For example, with 60 samples a slope of 0.05 ms/ms gives 12,
  // just under the starting threshold of 12.5.
  detect(static_cast<double>(samples_) * slope * kTrendGain, arrival_us);
}

void DelayTrend::detect(double trend, std::int64_t arrival_us) {
  const double elapsed_ms =
      last_detect_us_ ? static_cast<double>(std::max<std::int64_t>(arrival_us - *last_detect_us_, 0)) / 1000.0 : 0;
  last_detect_us_ = arrival_us;
  if (trend > threshold_) {
    // A negative value marks the first sample over the threshold, which counts half its elapsed
    // time. If the conditions below are not met, usage keeps its last value.
    over_using_ms_ = over_using_ms_ < 0 ? elapsed_ms / 2 : over_using_ms_ + elapsed_ms;
    ++over_use_count_;
    if (over_using_ms_ > kOverUseMs && over_use_count_ > 1 && trend >= previous_trend_) {
      // The counters restart at 0 rather than -1, so a run that stays over adds full intervals
      // toward the next verdict.
      over_using_ms_ = 0;
      over_use_count_ = 0;
      usage_ = DelayUsage::over;
    }
  } else if (trend < -threshold_) {
    over_using_ms_ = -1;
    over_use_count_ = 0;
    usage_ = DelayUsage::under;
  } else {
    over_using_ms_ = -1;
    over_use_count_ = 0;
    usage_ = DelayUsage::normal;
  }
  previous_trend_ = trend;
  adaptThreshold(trend, arrival_us);
}

void DelayTrend::adaptThreshold(double trend, std::int64_t arrival_us) {
  if (!last_threshold_update_us_) last_threshold_update_us_ = arrival_us;
  const double magnitude = std::fabs(trend);
  // With the threshold at 12.5, a trend whose size is past 27.5 is skipped, and the clock is reset
  // so the gap is not counted later.
  if (magnitude > threshold_ + kThresholdOutlier) {
    // A spike (a key frame, a stall) says nothing about the noise of the path.
    last_threshold_update_us_ = arrival_us;
    return;
  }
  const double gain = magnitude < threshold_ ? kThresholdFall : kThresholdRise;
  const double elapsed_ms = std::min(static_cast<double>(arrival_us - *last_threshold_update_us_) / 1000.0, 100.0);
  // For example, a threshold of 12.5, a trend of size 10 and 20 ms elapsed gives 12.5 + 0.039 ×
  // (−2.5) × 20 = 10.55. The 100 ms cap keeps a long gap from making a jump.
  threshold_ = std::clamp(threshold_ + gain * (magnitude - threshold_) * std::max(elapsed_ms, 0.0), kThresholdMin,
                          kThresholdMax);
  last_threshold_update_us_ = arrival_us;
}

}  // namespace kv::peer
