// The session's displays as one part, on the manual loop with faked capture and displays: what
// the four parts do to each other. A reconfiguration stops input once, a held display that goes
// is no longer being reconfigured, and the end of a session puts modes back and drops restarts.

#include "app/session/session_displays.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/session/tests/session_displays_bench.h"

namespace kv::session::displays_tests {
namespace {

using Bench = SessionDisplaysBench;
constexpr std::uint32_t kDisplay = Bench::kDisplay;

// A virtual display kept once the session ends, held now, while a display change is under way.
void holdVirtualDisplay(Bench& b) {
  ASSERT_NO_FATAL_FAILURE(b.makeVirtualDisplay());
  core::DisplayRequest keep;
  keep.action = core::DisplayRequest::Action::hold_dynamic;
  keep.hold_seconds = 60;
  b.displays->choice().request(keep);
  b.epoch.reset();
  b.displays->sessionEnded(true, b.loop.now());
  ASSERT_TRUE(b.displays->hold().isHeld());
  b.displays->stream().setReconfiguring(true);
  b.calls.clear();
}

TEST(SessionDisplaysTest, AReconfigurationMarksTheDisplayOnceAndStopsInput) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.startStream());

  // A restart of a steady stream marks the display and pauses input until capture runs again.
  b.displays->stream().restart(0);
  EXPECT_TRUE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.calls, std::vector<std::string>{"pause input"});
  b.loop.runPending();
  EXPECT_FALSE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "started 2"}));

  // A mode switch begins it on the arrangement's side; the restart that follows finds the display
  // already being reconfigured and only lets go of what the viewer holds.
  b.calls.clear();
  core::DisplayRequest switch_mode;
  switch_mode.action = core::DisplayRequest::Action::set_mode;
  switch_mode.mode_id = 2;
  b.displays->choice().request(switch_mode);
  EXPECT_TRUE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "release input"}));
  b.loop.advance(1);
  b.loop.runPending();
  EXPECT_FALSE(b.displays->stream().isReconfiguring());
  EXPECT_EQ(b.display_system.current[kDisplay].io_mode_id, 2);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"pause input", "release input", "started 3"}));
}

TEST(SessionDisplaysTest, AHeldDisplayThatGoesIsNoLongerBeingReconfigured) {
  struct Row {
    const char* name;
    std::function<void(Bench&)> act;
    bool still_held;
  };
  const std::vector<Row> rows = {
      {"its own viewer back", [](Bench& b) { b.displays->sessionStarted(std::string("phone-1")); }, true},
      {"another viewer", [](Bench& b) { b.displays->sessionStarted(std::nullopt); }, false},
      {"its time not yet passed", [](Bench& b) { b.displays->expireHold(b.loop.now().adding(59), false); },
       true},
      {"its time passed", [](Bench& b) { b.displays->expireHold(b.loop.now().adding(61), false); }, false},
      {"another device takes over", [](Bench& b) { b.displays->releaseHold(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    ASSERT_NO_FATAL_FAILURE(b.startStream());
    ASSERT_NO_FATAL_FAILURE(holdVirtualDisplay(b));
    row.act(b);
    EXPECT_EQ(b.displays->arrangement().hasVirtualDisplay(), row.still_held);
    EXPECT_EQ(b.displays->stream().isReconfiguring(), row.still_held);
  }

  Bench none;  // nothing held: another device changes nothing
  none.displays->stream().setReconfiguring(true);
  none.displays->releaseHold();
  EXPECT_TRUE(none.displays->stream().isReconfiguring());
}

TEST(SessionDisplaysTest, TheEndOfASessionPutsModesBackAndDropsRestarts) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.startStream());
  ASSERT_TRUE(b.displays->arrangement().switchDisplayMode(Bench::mode(2, 1280, 800), kDisplay));
  b.displays->stream().restart(800);
  const auto revision = b.displays->stream().state().geometry_revision;

  b.displays->sessionEnded(false, b.loop.now());
  EXPECT_EQ(b.display_system.current[kDisplay].io_mode_id, 1);
  EXPECT_TRUE(b.displays->arrangement().state().original_modes.empty());
  EXPECT_FALSE(b.displays->stream().isReconfiguring());
  b.loop.advance(1);
  b.loop.runPending();
  EXPECT_EQ(b.displays->stream().state().geometry_revision, revision);
}

}  // namespace
}  // namespace kv::session::displays_tests
