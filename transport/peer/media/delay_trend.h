#pragma once

// The trend of the one-way delay, and what it says about the path. The delay variations of the
// packet groups, accumulated and smoothed, go through a trendline (the least-squares slope over
// the last groups); the slope, scaled, is compared with a threshold that adapts to the path's
// own noise (it follows the trend's size slowly upwards and faster downwards, and a spike far
// past it, a key frame or a stall, does not move it). A trend over the threshold for a while and
// still rising is over-use (a queue grows on the path); one under its negative is under-use (a
// queue drains); anything between is normal.
//
// Times are the receiver's clock, in microseconds. Not thread-safe.

#include <cstdint>
#include <deque>
#include <optional>

namespace kv::peer {

// What the delay trend says about the path.
enum class DelayUsage { normal, over, under };

class DelayTrend {
 public:
  // A group's delay variation (ms), the group having arrived at `arrival_us`.
  void add(double variation_ms, std::int64_t arrival_us);
  // Restarted clocks or a long pause: the trend starts over (the threshold and usage stay).
  void reset();

  DelayUsage usage() const { return usage_; }
  double threshold() const { return threshold_; }

 private:
  struct Point {
    double arrival_ms;
    double smoothed_delay_ms;
  };
  void detect(double trend, std::int64_t arrival_us);
  void adaptThreshold(double trend, std::int64_t arrival_us);

  std::deque<Point> points_;
  std::optional<double> first_arrival_ms_;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  int samples_ = 0;

  double threshold_ = 12.5;  // ms; adapts between 6 and 600
  std::optional<std::int64_t> last_threshold_update_us_;
  double previous_trend_ = 0;
  double over_using_ms_ = -1;
  int over_use_count_ = 0;
  std::optional<std::int64_t> last_detect_us_;
  DelayUsage usage_ = DelayUsage::normal;
};

}  // namespace kv::peer
