#include "app/machine/grab_pace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace kv::machine {
namespace {

using namespace std::chrono_literals;
using Clock = GrabPace::Clock;

constexpr auto kInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60));

// Grabs every change of a screen drawn at the given times (offsets from the start) as the
// capture does: as soon as the pace allows, after a pause that lets the drawing finish. Returns
// how many changes were grabbed alone (a change still waiting when the next one comes shares
// its grab).
int picturesGrabbed(const std::vector<Clock::duration>& changes, Clock::duration drawing_pause = 1500us) {
  const Clock::time_point start{};
  GrabPace pace(kInterval, start);
  int grabbed = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto at = std::max(start + changes[i], pace.earliest()) + drawing_pause;
    if (i + 1 < changes.size() && at >= start + changes[i + 1]) continue;  // the next change came first
    pace.grabbed(at);
    ++grabbed;
  }
  return grabbed;
}

TEST(GrabPaceTest, AScreenDrawnAtTheTargetRateHasEveryPictureGrabbedDespiteJitter) {
  struct Row {
    const char* name;
    std::function<Clock::duration(int)> change;  // when picture i is drawn
  };
  const std::vector<Row> rows = {
      {"exactly on the interval", [](int i) { return i * kInterval; }},
      {"a screen 0.5 % slower", [](int i) { return std::chrono::duration_cast<Clock::duration>(i * kInterval * 1.005); }},
      {"3 ms of jitter either way", [](int i) { return i * kInterval + (i % 2 ? 3ms : -3ms); }},
      {"every fifth picture 6 ms late", [](int i) { return i * kInterval + (i % 5 == 0 ? 6ms : 0ms); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Clock::duration> changes;
    for (int i = 1; i <= 600; ++i) changes.push_back(row.change(i));
    EXPECT_EQ(picturesGrabbed(changes), 600);
  }
}

TEST(GrabPaceTest, AScreenChangingFasterIsGrabbedAtTheTargetRateOnAverage) {
  std::vector<Clock::duration> changes;
  for (int i = 1; i <= 10'000; ++i) changes.push_back(i * 1ms);  // ten seconds at 1 kHz
  // 600 turns in ten seconds, and the first grab may take the half interval before its turn.
  const int grabbed = picturesGrabbed(changes, 0us);
  EXPECT_LE(grabbed, 602);
  EXPECT_GE(grabbed, 595);
}

TEST(GrabPaceTest, AGrabAfterAQuietSpellStartsTheCountAgainAndTwoGrabsAreNeverCloserThanHalfAnInterval) {
  const Clock::time_point start{};
  GrabPace pace(kInterval, start);
  EXPECT_EQ(pace.earliest(), start - kInterval / 2);
  pace.grabbed(start + 5s);  // a still screen for five seconds earns no burst
  EXPECT_EQ(pace.earliest(), start + 5s + kInterval / 2);
  pace.grabbed(pace.earliest());
  EXPECT_EQ(pace.earliest(), start + 5s + kInterval + kInterval / 2);
}

}  // namespace
}  // namespace kv::machine
