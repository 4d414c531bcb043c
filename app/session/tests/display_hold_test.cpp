// The held virtual display on its own: kept only when asked for and allowed, for its own viewer,
// ended by another viewer or by the time passing, and what is published meanwhile.

#include "app/session/display_hold.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/machine/fake_capture_source.h"
#include "app/machine/fake_display_system.h"
#include "app/machine/fake_virtual_display.h"
#include "app/session/display_arrangement.h"
#include "app/session/tests/quiet_arrangement.h"
#include "platform/manual_run_loop.h"

namespace kv::session::hold_tests {
namespace {

constexpr std::uint32_t kDisplay = 7;

// HoldBench builds a DisplayArrangement over fakes on a manual run loop, then a DisplayHold over
// that arrangement. The hold keeps a reference to *arrangement, so the arrangement must be built
// first and must outlive it. The hold's hooks write into the fields below, so each test can read
// what the hold published and released.
struct HoldBench {
  HoldBench() {
    // The capture source is given bounds for kDisplay before the arrangement is built on it.
    capture_source->bounds[kDisplay] = {0, 0, 1440, 900};
    DisplayArrangement::Services services;
    services.run_loop = &loop;
    services.display_system = &display_system;
    services.capture_source = capture_source;
    services.virtual_displays = &virtual_displays;
    arrangement = std::make_unique<DisplayArrangement>(std::move(services), quietArrangementHooks(kDisplay));

    DisplayHold::Hooks hooks;
    hooks.publish_until = [this](std::optional<Date> until) { published_until = until; };
    hooks.publish_viewer_name = [this](std::optional<std::string> name) { published_name = std::move(name); };
    // The hook reads viewer_id each time it is called, so a change to the field takes effect on
    // the next call.
    hooks.viewer_id = [this] { return viewer_id; };
    hooks.viewer_name = [] { return std::string("Pocket Viewer"); };
    hooks.released = [this](std::uint32_t id) { released.push_back(id); };
    hold = std::make_unique<DisplayHold>(*arrangement, std::move(hooks));
  }

  // Asks for a virtual display beside the Mac's screens at a 393 × 852 viewer size, then advances
  // the loop one second so the creation runs. The ASSERT_TRUE only returns from this helper, so a
  // creation that did not happen is reported here.
  void makeVirtualDisplay() {
    arrangement->startDynamicDisplay(core::DynamicDisplaySize::standard, core::DynamicScreens::beside_mac,
                                     std::nullopt, 393, 852);
    loop.advance(1);
    ASSERT_TRUE(arrangement->hasVirtualDisplay());
  }

  platform::ManualRunLoop loop;
  machine::FakeDisplaySystem display_system;
  std::shared_ptr<machine::FakeCaptureSource> capture_source = std::make_shared<machine::FakeCaptureSource>(loop);
  machine::FakeVirtualDisplayFactory virtual_displays;
  std::unique_ptr<DisplayArrangement> arrangement;
  std::unique_ptr<DisplayHold> hold;
  // This is the viewer id the hold records when it keeps the display; sessionStarted compares
  // later ids against it.
  std::optional<std::string> viewer_id = std::string("phone-1");
  std::optional<Date> published_until;
  std::optional<std::string> published_name;
  std::vector<std::uint32_t> released;
};

// Each row builds a fresh bench, asks for a hold, then ends the session. The display is kept only
// when the ask is for more than zero seconds, holding is allowed and a virtual display exists.
TEST(DisplayHoldTest, ADisplayIsHeldOnlyWhenAskedForAllowedAndThere) {
  struct Row {
    const char* name;
    std::int64_t asked_seconds;
    bool allow;
    bool virtual_display;
    bool held;
  };
  for (const Row& row : {Row{"asked and allowed", 60, true, true, true},
                         Row{"not allowed", 60, false, true, false},
                         Row{"asked for none", 0, true, true, false},
                         Row{"no display", 60, true, false, false}}) {
    HoldBench b;
    if (row.virtual_display) b.makeVirtualDisplay();
    const Date now = b.loop.now();
    // The ask alone keeps nothing; it is sessionEnded that turns it into a hold or lets it go.
    b.hold->ask(row.asked_seconds, now);
    b.hold->sessionEnded(row.allow, now);
    EXPECT_EQ(b.hold->isHeld(), row.held) << row.name;
    EXPECT_EQ(b.arrangement->hasVirtualDisplay(), row.held) << row.name;
    // The pending ask is cleared in every row once the session has ended, whether or not the
    // display was kept.
    EXPECT_FALSE(b.hold->state().asked_until) << row.name;
    if (row.held) {
      // The ask and the end share the same now, so the published end is now plus the 60 seconds
      // asked for.
      EXPECT_EQ(b.published_until, now.adding(60)) << row.name;
      EXPECT_EQ(b.published_name, "Pocket Viewer") << row.name;
      EXPECT_EQ(b.hold->state().viewer_id, "phone-1") << row.name;
    } else {
      EXPECT_FALSE(b.published_until) << row.name;
      // A virtual display that exists but is not kept is released exactly once; with no display
      // there is nothing to release.
      EXPECT_EQ(b.released.size(), row.virtual_display ? 1u : 0u) << row.name;
    }
  }
}

// The same viewer id ("phone-1") takes the display back, and sessionStarted returns false. No id
// ends the hold: it returns true and the display goes. Both paths clear the published end and the
// published name.
TEST(DisplayHoldTest, ItsOwnViewerResumesItAndAnotherEndsIt) {
  for (const bool same : {true, false}) {
    HoldBench b;
    b.makeVirtualDisplay();
    b.hold->ask(60, b.loop.now());
    b.hold->sessionEnded(true, b.loop.now());
    ASSERT_TRUE(b.hold->isHeld());
    const bool ended = b.hold->sessionStarted(same ? std::optional<std::string>("phone-1") : std::nullopt);
    EXPECT_EQ(ended, !same);
    EXPECT_FALSE(b.hold->isHeld());
    EXPECT_FALSE(b.published_until);
    EXPECT_FALSE(b.published_name);
    EXPECT_EQ(b.arrangement->hasVirtualDisplay(), same);
  }
}

// Each expire call passes a time and whether somebody is back. The calls are not in time order:
// two calls that should not expire come first, then the one that should.
TEST(DisplayHoldTest, TheHoldEndsWhenItsTimePassesWithNobodyBack) {
  HoldBench b;
  b.makeVirtualDisplay();
  b.hold->ask(60, b.loop.now());
  const Date left = b.loop.now();
  b.hold->sessionEnded(true, left);
  // At 59 seconds the 60-second hold has not yet passed.
  EXPECT_FALSE(b.hold->expire(left.adding(59), false));
  // At 61 seconds the time has passed, but a returning viewer stops the expiry.
  EXPECT_FALSE(b.hold->expire(left.adding(61), true));  // somebody is back
  // At exactly 60 seconds the hold expires, so the limit counts as reached when the time equals
  // it.
  EXPECT_TRUE(b.hold->expire(left.adding(60), false));
  EXPECT_FALSE(b.hold->isHeld());
  EXPECT_EQ(b.released.size(), 1u);
  // Another session ending while nothing is held and nothing was asked lets nothing else go.
  b.hold->sessionEnded(true, left.adding(61));
  // The count stays at one, so nothing is released a second time.
  EXPECT_EQ(b.released.size(), 1u);
}

}  // namespace
}  // namespace kv::session::hold_tests
