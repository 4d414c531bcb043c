#pragma once

// When a capture may grab its next picture: about once per interval on average, a grab up to a
// turn before its own but never within half an interval of the one before. A screen drawn at
// the target rate then has every picture grabbed as soon as it is drawn, whatever the jitter
// between its clock and the capture's.
//
// Two things keep the turns from running ahead of the pictures for good: a turn's credit (so
// a grab that came late is made up), and turns a sixteenth shorter than the interval (so the
// grabs that came between two pictures, a picture drawn in two parts, repay their debt within
// a few pictures). At exactly the target rate, with half a turn of credit, one grab 9 ms late
// or one extra grab between two pictures held every later picture of a 60 Hz screen back (by 2
// to 10 ms) for as long as the stream ran. The price: a screen changing faster than the target
// is grabbed at most a sixteenth more often.

#include <algorithm>
#include <chrono>

namespace kv::machine {

class GrabPace {
 public:
  using Clock = std::chrono::steady_clock;

  GrabPace(Clock::duration interval, Clock::time_point start)
      : turn_(interval - interval / 16), spacing_(interval / 2), due_(start), last_(start - interval) {}

  // The earliest moment of the next grab.
  Clock::time_point earliest() const { return std::max(due_ - turn_, last_ + spacing_); }
  // Notes a grab at `now` (not before earliest()): the turn after it is one turn later, counted
  // from the grab's own turn when it came early, else from the grab.
  void grabbed(Clock::time_point now) {
    due_ = std::max(due_, now) + turn_;
    last_ = now;
  }

 private:
  Clock::duration turn_;
  Clock::duration spacing_;
  Clock::time_point due_;
  Clock::time_point last_;
};

}  // namespace kv::machine
