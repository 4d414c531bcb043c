#pragma once

// When a capture may grab its next picture: on average once per interval, each grab at most
// half an interval before its turn. A screen drawn at the target rate then has every picture
// grabbed whatever the jitter between its clock and the capture's; with strict intervals the
// grabs drift behind the pictures until two of them fall into one grab.

#include <algorithm>
#include <chrono>

namespace kv::machine {

class GrabPace {
 public:
  using Clock = std::chrono::steady_clock;

  GrabPace(Clock::duration interval, Clock::time_point start) : interval_(interval), due_(start) {}

  // The earliest moment of the next grab.
  Clock::time_point earliest() const { return due_ - interval_ / 2; }
  // Notes a grab at `now` (not before earliest()): the turn after it is one interval later,
  // counted from the grab's own turn when it came early, else from the grab.
  void grabbed(Clock::time_point now) { due_ = std::max(due_, now) + interval_; }

 private:
  Clock::duration interval_;
  Clock::time_point due_;
};

}  // namespace kv::machine
