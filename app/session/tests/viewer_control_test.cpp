// The viewer's hold on input on its own: the lease taken by its first lease event, the deadlines
// to take control, a lapsed lease, commands only under an active lease, and lost permission.

#include "app/session/viewer_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/machine/fake_desktop_commands.h"
#include "app/machine/fake_event_poster.h"
#include "app/machine/remote_input_controller.h"
#include "app/session/session_texts.h"

namespace kv::session {
namespace {

// Geometry revision 1 on display 7, the revision every event from event() carries.
struct ControlBench {
  ControlBench() {
    core::DisplayGeometry geometry;
    geometry.display_id = 7;
    geometry.logical_bounds = {0, 0, 1440, 900};
    geometry.revision = 1;
    input.geometry = geometry;
  }

  // Each event takes the next sequence number, starting at 1; a pointer event sits in the middle
  // of the display.
  core::InputEvent event(core::InputKind kind) {
    core::InputEvent e;
    e.session_epoch = epoch;
    e.sequence = ++sequence;
    e.geometry_revision = 1;
    e.kind = kind;
    if (kind == core::InputKind::pointer) e.position = core::DesktopPoint{0.5, 0.5};
    return e;
  }

  // Whatever a command did: desktop actions, launches or posted keys.
  std::size_t performed() const { return commands->actions.size() + commands->launches.size() + poster->posted.size(); }

  std::shared_ptr<machine::FakeEventPoster> poster = std::make_shared<machine::FakeEventPoster>();
  std::shared_ptr<machine::FakeDesktopCommands> commands = std::make_shared<machine::FakeDesktopCommands>();
  machine::RemoteInputController input{poster, commands};
  std::vector<std::pair<std::string, bool>> stops;
  // Each stop the hook reports, with its text and whether a display may be held.
  ViewerControl control{input, {[this](const std::string& text, bool hold) { stops.emplace_back(text, hold); }}};
  platform::Uuid epoch = platform::Uuid::random();
  std::uint64_t sequence = 0;
};

TEST(ViewerControlTest, InputWaitsForALeaseWhichEndsTheDeadline) {
  ControlBench b;
  b.control.expectFirstControl(100);
  // The deadline is the authentication time plus 10 s: 100 + 10 = 110.
  EXPECT_EQ(b.control.state().deadline, 110);
  // Without a lease, input other than a lease event is dropped and posts nothing.
  b.control.input(b.event(core::InputKind::pointer), b.epoch, 1, 101);
  EXPECT_TRUE(b.poster->posted.empty());
  EXPECT_FALSE(b.control.state().authority);

  // The first lease event creates the lease and clears the deadline.
  b.control.input(b.event(core::InputKind::lease), b.epoch, 1, 102);
  ASSERT_TRUE(b.control.state().authority);
  EXPECT_FALSE(b.control.state().deadline);
  b.control.input(b.event(core::InputKind::pointer), b.epoch, 1, 102.5);
  EXPECT_EQ(b.poster->posted.size(), 1u);
  // At 103 the lease taken at 102 is still within its 2 s, and no deadline is left to pass.
  EXPECT_FALSE(b.control.check(103));
  EXPECT_TRUE(b.stops.empty());
}

TEST(ViewerControlTest, EachWayOfLosingControlStopsWithItsText) {
  struct Row {
    const char* name;
    std::function<void(ControlBench&)> arrange;
    double now;
    std::string text;
    bool hold;
  };
  const std::vector<Row> rows = {
      {"no first control", [](ControlBench& b) { b.control.expectFirstControl(0); }, 10, texts::kNoControl, false},
      {"no control after a pause", [](ControlBench& b) { b.control.pause(0, true); }, 30, texts::kNoControl, false},
      {"a lapsed lease",
       [](ControlBench& b) { b.control.input(b.event(core::InputKind::lease), b.epoch, 1, 0); }, 2,
       texts::kViewerStoppedResponding, true},
  };
  for (const auto& row : rows) {
    ControlBench b;
    row.arrange(b);
    // A quarter second early nothing stops; at the exact time it does, since a deadline counts as
    // passed once it is no later than now.
    EXPECT_FALSE(b.control.check(row.now - 0.25)) << row.name;
    EXPECT_TRUE(b.control.check(row.now)) << row.name;
    ASSERT_EQ(b.stops.size(), 1u) << row.name;
    EXPECT_EQ(b.stops[0], std::make_pair(row.text, row.hold)) << row.name;
  }

  ControlBench between;  // a pause with no viewer in session arms nothing
  // With no viewer in session the pause sets no deadline, so even a much later check stops
  // nothing.
  between.control.pause(0, false);
  EXPECT_FALSE(between.control.state().deadline);
  EXPECT_FALSE(between.control.check(1000));
}

TEST(ViewerControlTest, APauseEndsTheLeaseAndCommandsNeedAnActiveOne) {
  ControlBench b;
  // A command before any lease does nothing, whatever input allows.
  b.control.command(core::MacCommand::show_desktop, true);
  b.control.input(b.event(core::InputKind::lease), b.epoch, 1, 0);
  b.control.command(core::MacCommand::show_desktop, false);
  EXPECT_EQ(b.performed(), 0u);
  b.control.command(core::MacCommand::show_desktop, true);
  const std::size_t once = b.performed();
  EXPECT_GT(once, 0u);

  // The pause ends the lease and arms 1 + 30 = 31, after which the same command again does
  // nothing.
  b.control.pause(1, true);
  EXPECT_FALSE(b.control.state().authority);
  EXPECT_EQ(b.control.state().deadline, 31);
  b.control.command(core::MacCommand::show_desktop, true);
  EXPECT_EQ(b.performed(), once);
}

TEST(ViewerControlTest, InputThatCanNoLongerBePostedStopsTheSession) {
  ControlBench b;
  b.control.input(b.event(core::InputKind::lease), b.epoch, 1, 0);
  b.poster->allowed = false;
  // The poster refusing makes posting fail, which input() turns into a stop for lost input
  // permission, with no display held.
  b.control.input(b.event(core::InputKind::pointer), b.epoch, 1, 0.5);
  ASSERT_EQ(b.stops.size(), 1u);
  EXPECT_EQ(b.stops[0], std::make_pair(std::string(texts::kInputPermissionLost), false));
}

}  // namespace
}  // namespace kv::session
