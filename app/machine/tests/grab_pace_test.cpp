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
// capture does: as soon as the pace allows, after a pause that lets the drawing finish, each
// grab `late` by what the machine adds to it. Counts the changes grabbed alone (a change still
// waiting when the next one comes shares its grab) and the longest the pace held one back,
// from the change `held_from` on.
struct Grabs {
  int alone = 0;
  Clock::duration longest_held{};
};
Grabs grab(const std::vector<Clock::duration>& changes, Clock::duration drawing_pause = 1500us,
           const std::function<Clock::duration(std::size_t)>& late = {}, std::size_t held_from = 0) {
  const Clock::time_point start{};
  GrabPace pace(kInterval, start);
  Grabs grabs;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto ready = start + changes[i];
    const auto turn = std::max(ready, pace.earliest());
    const auto at = turn + drawing_pause + (late ? late(i) : 0us);
    if (i + 1 < changes.size() && at >= start + changes[i + 1]) continue;  // the next change came first
    pace.grabbed(at);
    ++grabs.alone;
    if (i >= held_from) grabs.longest_held = std::max(grabs.longest_held, turn - ready);
  }
  return grabs;
}

TEST(GrabPaceTest, AScreenDrawnAtTheTargetRateHasEveryPictureGrabbedAtOnceDespiteJitter) {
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
    const auto grabs = grab(changes);
    EXPECT_EQ(grabs.alone, 600);
    EXPECT_EQ(grabs.longest_held, Clock::duration::zero());
  }
}

TEST(GrabPaceTest, AGrabThatCameLateHoldsNoLaterPictureBack) {
  std::vector<Clock::duration> changes;
  for (int i = 1; i <= 600; ++i) changes.push_back(i * kInterval);
  // One grab held up, as a busy machine does now and then, by up to almost an interval (later
  // still and the next picture is drawn first, so the two share a grab). The two pictures
  // after it may wait out the half interval between two grabs; none after them waits.
  for (const auto delay : {5ms, 9ms, 13ms, 15ms}) {
    SCOPED_TRACE(delay.count());
    const auto late = [delay](std::size_t i) { return i == 100 ? delay : 0us; };
    EXPECT_EQ(grab(changes, 1500us, late).alone, 600);
    EXPECT_LE(grab(changes, 1500us, late, 101).longest_held, kInterval / 2);
    EXPECT_EQ(grab(changes, 1500us, late, 103).longest_held, Clock::duration::zero());
  }
}

TEST(GrabPaceTest, PicturesDrawnInTwoPartsHoldNoPictureBackForLong) {
  // A 60 Hz screen where three pictures in a row came in two parts (the second 3 ms after the
  // first, too late for the drawing pause): each part has a grab of its own.
  std::vector<Clock::duration> changes;
  std::size_t picture_200 = 0;
  for (int i = 1; i <= 600; ++i) {
    if (i == 200) picture_200 = changes.size();
    changes.push_back(i * kInterval);
    if (i >= 100 && i < 103) changes.push_back(i * kInterval + 3ms);
  }
  EXPECT_GE(grab(changes).alone, 600);  // a second part may share the grab of the next picture
  EXPECT_EQ(grab(changes, 1500us, {}, picture_200).longest_held, Clock::duration::zero());
}

TEST(GrabPaceTest, AScreenChangingFasterIsGrabbedAtAboutTheTargetRate) {
  std::vector<Clock::duration> changes;
  for (int i = 1; i <= 10'000; ++i) changes.push_back(i * 1ms);  // ten seconds at 1 kHz
  // 600 intervals in ten seconds: at most a sixteenth more grabs, and the credit of a turn.
  const int grabbed = grab(changes, 0us).alone;
  EXPECT_LE(grabbed, 600 * 16 / 15 + 2);
  EXPECT_GE(grabbed, 600);
}

TEST(GrabPaceTest, AfterAQuietSpellOneGrabOfCreditAndTwoGrabsAreNeverCloserThanHalfAnInterval) {
  const Clock::time_point start{};
  GrabPace pace(kInterval, start);
  EXPECT_EQ(pace.earliest(), start - kInterval / 2);
  pace.grabbed(start + 5s);  // a still screen for five seconds earns no more than one interval
  EXPECT_EQ(pace.earliest(), start + 5s + kInterval / 2);
  pace.grabbed(pace.earliest());
  EXPECT_EQ(pace.earliest(), start + 5s + kInterval);
  pace.grabbed(pace.earliest());
  EXPECT_GT(pace.earliest() - (start + 5s + kInterval), kInterval * 7 / 8) << "the credit is spent";
}

}  // namespace
}  // namespace kv::machine
