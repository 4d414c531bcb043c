#pragma once

// The rate the share of lost packets allows. Losses are counted over windows (a quarter of a
// second and fifty packets of transport-wide feedback, or one receiver report); at a window's
// end heavy loss lowers the rate in proportion to it from what is being sent, light loss lets
// it grow by 5 % a second, and loss in between holds it.
//
// Times are the injected clock, in microseconds. Not thread-safe.

#include <cstdint>
#include <optional>

#include "transport/peer/media/bitrate_range.h"

namespace kv::peer {

class LossBasedRate {
 public:
  static constexpr double kHeavyLoss = 0.10;
  static constexpr double kLightLoss = 0.02;

  // A completed window: its share of lost packets and how long it lasted (seconds, at most 1).
  struct Window {
    double loss = 0;
    double seconds = 0;
  };

  // The range the rate stays in (0 < min <= max), and the rate itself, clamped into it.
  void setRange(const BitrateRange& range) {
    range_ = range;
    bps_ = range_.clamp(bps_);
  }
  void set(std::int64_t bps) { bps_ = range_.clamp(bps); }
  std::int64_t bps() const { return bps_; }
  // The loss of the last completed window.
  double lastLoss() const { return last_loss_; }

  // `lost` of `total` packets, at `now_us`: from transport-wide feedback (counted until the
  // window is full) or a receiver report (a window of its own). The window when it completed.
  std::optional<Window> count(std::int64_t lost, std::int64_t total, std::int64_t now_us, bool from_feedback);
  // The rate follows a completed window; `sending_bps` is the rate being sent now. True when it
  // fell.
  bool follow(const Window& window, std::int64_t sending_bps);
  // The next window starts at `now_us` (nothing: at the next count), with nothing counted.
  void restartWindow(std::optional<std::int64_t> now_us);

 private:
  std::int64_t clamp(std::int64_t bps) const { return range_.clamp(bps); }

  BitrateRange range_;
  std::int64_t bps_ = 0;
  double last_loss_ = 0;
  std::int64_t window_lost_ = 0;
  std::int64_t window_total_ = 0;
  std::optional<std::int64_t> window_start_us_;
};

}  // namespace kv::peer
