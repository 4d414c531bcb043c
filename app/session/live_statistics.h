#pragma once

// LiveStatistics: the figures of a running session as the interface shows them. It counts the
// frames captured and measures them per second (at most once a second), and reads the peer's
// statistics summary into the encoded size, the round trip, the route and the network rate. A
// figure that is missing, not a number or out of range counts as missing: the size shows as 0,
// the round trip and the route keep their last value. A byte count that falls (a connection
// that starts again from zero) restarts the rate's measurement; no rate is shown until two
// counts a moment apart were read.
//
// The session that owns it publishes the figures it hears through the hooks, and says when the
// session ends (reset), which publishes the figures of no session. Hooks are called from inside
// take(), measure() and reset() only.
//
// One per session, on the main loop.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "transport/signalling/network_route.h"

namespace kv::session {

struct LiveStatisticsState {
  struct NetworkSample {
    double bytes = 0;
    double time = 0;
  };
  // Frames captured since the last measurement, and when that was (the loop's uptime).
  std::int64_t capture_count = 0;
  double last_measurement = 0;
  // The last byte count read and when; the rate is measured from it.
  std::optional<NetworkSample> last_network_sample;
};

class LiveStatistics {
 public:
  struct Hooks {
    std::function<void(double)> captured_fps;
    std::function<void(std::int64_t width, std::int64_t height)> encoded_size;
    // Nothing: no round trip is known.
    std::function<void(std::optional<std::int64_t>)> round_trip_ms;
    // The route the media takes, with the interface's word for it; nothing and "" when none.
    std::function<void(std::optional<signalling::NetworkRoute>, const char* text)> route;
    std::function<void(double)> network_mbps;
  };

  // `now`: the loop's uptime, from which the first second is measured.
  LiveStatistics(double now, Hooks hooks);

  const LiveStatisticsState& state() const { return state_; }

  void countFrame() { ++state_.capture_count; }
  // Once at least a second has passed since the last measurement: the frames captured per
  // second since then, through `captured_fps`, and true. Otherwise false and nothing changes.
  bool measure(double now);
  // A statistics summary of the peer read at `now`. While the peer is rerouting, the route it
  // names is stale and is left alone.
  void take(const std::map<std::string, double>& summary, double now, bool rerouting);
  // The session ended: frames and byte counts start again from nothing, and the hooks hear no
  // frames, size 0, no rate, no route and no round trip.
  void reset();

 private:
  Hooks hooks_;
  LiveStatisticsState state_;
};

}  // namespace kv::session
