#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/machine/fake_local_input_devices.h"
#include "app/machine/local_input_blocker.h"
#include "platform/manual_run_loop.h"

namespace kv::machine {
namespace {

class FakeDevices : public FakeLocalInputDevices {
 public:
  // As the X11 devices do: the event reaches the blocker through the run loop.
  void press(platform::ManualRunLoop& loop, bool down, bool repeat = false) {
    if (auto h = handler) loop.post([h, down, repeat] { h(down, repeat); });
    loop.runPending();
  }
};

class LocalInputBlockerTest : public ::testing::Test {
 protected:
  LocalInputBlockerTest() {
    blocker.on_escape_hold_changed = [this](std::optional<Date> at) {
      log.push_back(at ? "down@" + std::to_string(at->since_reference - platform::ManualRunLoop::kDefaultNow.since_reference)
                       : std::string("nil"));
    };
    blocker.on_escape_held = [this] { log.push_back("held"); };
  }

  platform::ManualRunLoop loop;
  FakeDevices devices;
  LocalInputBlocker blocker{loop, devices};
  std::vector<std::string> log;
};

TEST_F(LocalInputBlockerTest, EscapeHolds) {
  struct Step {
    enum Kind { kDown, kRepeat, kUp, kWait, kStop } kind;
    double seconds = 0;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"held for 2.0 s", {{Step::kDown}, {Step::kWait, 2.0}, {Step::kUp}}, {"down@0.000000", "nil", "held"}},
      {"released at 1.9 s", {{Step::kDown}, {Step::kWait, 1.9}, {Step::kUp}, {Step::kWait, 5}}, {"down@0.000000", "nil"}},
      {"auto-repeat changes nothing",
       {{Step::kDown}, {Step::kWait, 1.0}, {Step::kRepeat}, {Step::kWait, 0.9}, {Step::kRepeat}, {Step::kWait, 0.1}},
       {"down@0.000000", "nil", "held"}},
      {"a second press restarts the hold",
       {{Step::kDown}, {Step::kWait, 1.5}, {Step::kDown}, {Step::kWait, 1.9}, {Step::kWait, 0.1}},
       {"down@0.000000", "down@1.500000", "nil", "held"}},
      {"stop during a hold", {{Step::kDown}, {Step::kWait, 1.0}, {Step::kStop}, {Step::kWait, 5}}, {"down@0.000000", "nil"}},
      {"release without a hold", {{Step::kUp}, {Step::kWait, 5}}, {}},
  };
  for (const Row& row : rows) {
    platform::ManualRunLoop l;
    FakeDevices d;
    LocalInputBlocker b(l, d);
    std::vector<std::string> got;
    b.on_escape_hold_changed = [&](std::optional<Date> at) {
      got.push_back(at ? "down@" + std::to_string(at->since_reference - platform::ManualRunLoop::kDefaultNow.since_reference)
                       : std::string("nil"));
    };
    b.on_escape_held = [&] { got.push_back("held"); };
    ASSERT_TRUE(b.start());
    for (const Step& step : row.steps) {
      switch (step.kind) {
        case Step::kDown: d.press(l, true); break;
        case Step::kRepeat: d.press(l, true, true); break;
        case Step::kUp: d.press(l, false); break;
        case Step::kWait: l.advance(step.seconds); break;
        case Step::kStop: b.stop(); break;
      }
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST_F(LocalInputBlockerTest, StartTwiceGrabsOnceAndStopBeforeStartDoesNothing) {
  blocker.stop();
  EXPECT_EQ(devices.releases, 0);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(blocker.start());
  EXPECT_TRUE(blocker.start());
  EXPECT_EQ(devices.grabs, 1);
  EXPECT_TRUE(blocker.isBlocking());
  blocker.stop();
  blocker.stop();
  EXPECT_EQ(devices.releases, 1);
  EXPECT_FALSE(blocker.isBlocking());
}

TEST_F(LocalInputBlockerTest, FailedStartIsKnown) {
  devices.can_grab = false;
  EXPECT_FALSE(blocker.start());
  EXPECT_FALSE(blocker.isBlocking());
  devices.can_grab = true;
  EXPECT_TRUE(blocker.start());
  EXPECT_TRUE(blocker.isBlocking());
}

TEST_F(LocalInputBlockerTest, EventsOfAnEarlierRunAreDropped) {
  ASSERT_TRUE(blocker.start());
  auto stale = devices.handler;
  blocker.stop();
  ASSERT_TRUE(blocker.start());
  stale(true, false);
  loop.advance(3);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace kv::machine
