#include "app/machine/remote_input_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/machine/fake_desktop_commands.h"
#include "app/machine/fake_event_poster.h"
#include "app/machine/mac_key_codes.h"

namespace kv::machine {
namespace {

using core::InputEvent;
using core::InputKind;
using Type = MouseEventType;

class RemoteInputControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::DisplayGeometry g;
    g.display_id = 1;
    g.logical_bounds = {100, 50, 1000, 500};
    g.pixel_width = 1000;
    g.pixel_height = 500;
    controller.geometry = g;
  }

  static InputEvent event(InputKind kind, std::optional<core::DesktopPoint> position = std::nullopt) {
    InputEvent e;
    e.kind = kind;
    e.position = position;
    return e;
  }
  static InputEvent press(InputKind kind, std::int64_t button, platform::Uuid id,
                          std::optional<core::DesktopPoint> position = core::DesktopPoint{0.5, 0.5}) {
    InputEvent e = event(kind, position);
    e.button = button;
    e.press_id = id;
    return e;
  }
  static InputEvent key(InputKind kind, std::uint16_t code, std::uint64_t flags = 0) {
    InputEvent e = event(kind);
    e.key_code = code;
    e.modifier_flags = flags;
    return e;
  }
  static InputEvent scroll(double dx, double dy, std::optional<std::int64_t> phase = std::nullopt,
                           std::optional<std::int64_t> momentum = std::nullopt) {
    InputEvent e = event(InputKind::scroll);
    e.delta_x = dx;
    e.delta_y = dy;
    e.scroll_phase = phase;
    e.momentum_phase = momentum;
    return e;
  }
  static InputEvent text(const std::string& value) {
    InputEvent e = event(InputKind::text);
    e.text = value;
    return e;
  }

  std::vector<InjectedEvent>& posted() { return poster->posted; }

  std::shared_ptr<FakeEventPoster> poster = std::make_shared<FakeEventPoster>();
  std::shared_ptr<FakeDesktopCommands> commands = std::make_shared<FakeDesktopCommands>();
  RemoteInputController controller{poster, commands};
  platform::Uuid first = platform::Uuid::random();
  platform::Uuid second = platform::Uuid::random();
};

TEST_F(RemoteInputControllerTest, PositionsMapOntoTheDisplayWithoutReachingItsFarEdges) {
  struct Row {
    std::optional<core::DesktopPoint> position;
    std::optional<core::DesktopPoint> expected;
  };
  const double nan = std::nan("");
  const std::vector<Row> rows = {
      {core::DesktopPoint{0, 0}, core::DesktopPoint{100, 50}},
      {core::DesktopPoint{0.5, 0.5}, core::DesktopPoint{600, 300}},
      {core::DesktopPoint{1, 1}, core::DesktopPoint{100 + 1000 - 0.001, 50 + 500 - 0.001}},
      {core::DesktopPoint{-0.01, 0.5}, std::nullopt},
      {core::DesktopPoint{0.5, 1.01}, std::nullopt},
      {core::DesktopPoint{nan, 0.5}, std::nullopt},
      {core::DesktopPoint{0.5, INFINITY}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto mapped = controller.mapPosition(row.position);
    ASSERT_EQ(mapped.has_value(), row.expected.has_value());
    if (mapped) {
      EXPECT_DOUBLE_EQ(mapped->x, row.expected->x);
      EXPECT_DOUBLE_EQ(mapped->y, row.expected->y);
    }
  }
  controller.geometry.reset();
  EXPECT_FALSE(controller.mapPosition(core::DesktopPoint{0.5, 0.5}).has_value());
}

TEST_F(RemoteInputControllerTest, AClickPostsDownAndUpWithItsClickCount) {
  InputEvent click = event(InputKind::click, core::DesktopPoint{0.5, 0.5});
  struct Row {
    std::int64_t button;
    Type down, up;
    int mouse_button;
  };
  for (const Row row : {Row{0, Type::left_down, Type::left_up, 0}, Row{1, Type::right_down, Type::right_up, 1},
                        Row{2, Type::other_down, Type::other_up, 2}}) {
    posted().clear();
    click.button = row.button;
    click.click_count = 2;
    controller.handle(click);
    ASSERT_EQ(posted().size(), 2u);
    EXPECT_EQ(posted()[0].mouse_type, row.down);
    EXPECT_EQ(posted()[1].mouse_type, row.up);
    for (const auto& e : posted()) {
      EXPECT_EQ(e.mouse_button, row.mouse_button);
      EXPECT_EQ(e.click_state, 2);
      EXPECT_EQ(e.location, (core::DesktopPoint{600, 300}));
      EXPECT_EQ(e.tap, EventTap::session);
    }
  }
  EXPECT_EQ(controller.pointer(), (core::DesktopPoint{600, 300}));
}

TEST_F(RemoteInputControllerTest, AClickWhileADragHoldsTheLeftButtonIsIgnored) {
  controller.handle(press(InputKind::buttonDown, 0, first));
  posted().clear();
  controller.handle(event(InputKind::click, core::DesktopPoint{0.2, 0.2}));
  EXPECT_TRUE(posted().empty());
}

TEST_F(RemoteInputControllerTest, PointerMovesDragWithTheHeldButton) {
  struct Row {
    std::optional<std::int64_t> held;
    Type type;
    int mouse_button;
  };
  for (const Row row : {Row{std::nullopt, Type::moved, 0}, Row{0, Type::left_dragged, 0}, Row{1, Type::right_dragged, 1},
                        Row{2, Type::other_dragged, 2}}) {
    controller.releaseAll();
    if (row.held) controller.handle(press(InputKind::buttonDown, *row.held, first));
    posted().clear();
    controller.handle(event(InputKind::pointer, core::DesktopPoint{0.25, 0.75}));
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0].mouse_type, row.type);
    EXPECT_EQ(posted()[0].mouse_button, row.mouse_button);
    EXPECT_FALSE(posted()[0].click_state.has_value());
    EXPECT_EQ(posted()[0].location, (core::DesktopPoint{350, 425}));
  }
}

TEST_F(RemoteInputControllerTest, ASecondPressOfAHeldButtonAndAReleaseWithAnotherPressIdPostNothing) {
  controller.handle(press(InputKind::buttonDown, 0, first));
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].mouse_type, Type::left_down);
  EXPECT_EQ(posted()[0].click_state, 1);

  controller.handle(press(InputKind::buttonDown, 0, first));
  controller.handle(press(InputKind::buttonDown, 0, second));
  controller.handle(press(InputKind::buttonUp, 0, second));
  InputEvent no_id = press(InputKind::buttonUp, 0, first);
  no_id.press_id.reset();
  controller.handle(no_id);
  EXPECT_EQ(posted().size(), 1u);
  EXPECT_EQ(controller.heldButtons().count(0), 1u);

  controller.handle(press(InputKind::buttonUp, 0, first, std::nullopt));  // no position: where the pointer is
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[1].mouse_type, Type::left_up);
  EXPECT_EQ(posted()[1].location, (core::DesktopPoint{600, 300}));
  EXPECT_TRUE(controller.heldButtons().empty());
}

TEST_F(RemoteInputControllerTest, ButtonPressesNeedAPressIdAndAPlaceOnTheDisplay) {
  InputEvent no_id = press(InputKind::buttonDown, 0, first);
  no_id.press_id.reset();
  controller.handle(no_id);
  controller.handle(press(InputKind::buttonDown, 0, first, core::DesktopPoint{1.5, 0.5}));
  controller.handle(press(InputKind::buttonDown, 0, first, std::nullopt));
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(controller.heldButtons().empty());
}

TEST_F(RemoteInputControllerTest, KindsThatNeedAPointPostNothingWithoutGeometry) {
  controller.geometry.reset();
  controller.handle(event(InputKind::pointer, core::DesktopPoint{0.5, 0.5}));
  controller.handle(event(InputKind::click, core::DesktopPoint{0.5, 0.5}));
  controller.handle(press(InputKind::buttonDown, 0, first));
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(controller.pointer(), (core::DesktopPoint{0, 0}));
}

TEST_F(RemoteInputControllerTest, ScrollingCarriesTheFractionAndPhasesResetIt) {
  struct Step {
    InputEvent event;
    std::optional<std::pair<std::int32_t, std::int32_t>> posted;  // (wheel1, wheel2)
  };
  const std::vector<Step> steps = {
      {scroll(0, 0.4), std::nullopt},
      {scroll(0, 0.4), std::pair{1, 0}},           // 0.8 rounds to 1, -0.2 carried
      {scroll(0, 0.4, 1), std::pair{0, 0}},        // began: remainder cleared; posted for its phase
      {scroll(0, 0, 4), std::pair{0, 0}},          // a zero-delta end is still posted
      {scroll(-2.5, 0), std::pair{0, -3}},         // halves round away from zero
      {scroll(0, 0.6, std::nullopt, 1), std::pair{1, 0}},  // momentum begin clears too
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    posted().clear();
    controller.handle(steps[i].event);
    if (!steps[i].posted) {
      EXPECT_TRUE(posted().empty());
      continue;
    }
    ASSERT_EQ(posted().size(), 1u);
    const auto& e = posted()[0];
    EXPECT_EQ(e.kind, InjectedEvent::Kind::scroll);
    EXPECT_EQ(e.wheel1, steps[i].posted->first);
    EXPECT_EQ(e.wheel2, steps[i].posted->second);
    EXPECT_EQ(e.point_delta_axis1, e.wheel1);
    EXPECT_EQ(e.point_delta_axis2, e.wheel2);
    EXPECT_TRUE(e.continuous);
    EXPECT_EQ(e.scroll_phase, steps[i].event.scroll_phase);
    EXPECT_EQ(e.momentum_phase, steps[i].event.momentum_phase);
  }
}

TEST_F(RemoteInputControllerTest, AScrollWithAPositionMovesThePointerFirst) {
  InputEvent e = scroll(0, 3);
  e.position = core::DesktopPoint{0, 0};
  controller.handle(e);
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(posted()[0].location, (core::DesktopPoint{100, 50}));
  EXPECT_EQ(controller.pointer(), (core::DesktopPoint{100, 50}));
}

TEST_F(RemoteInputControllerTest, ScrollDeltasThatAreNotNumbersPostNothingAndKeepTheRemainder) {
  controller.handle(scroll(0, 0.3));
  controller.handle(scroll(std::nan(""), 1));
  EXPECT_TRUE(posted().empty());
  EXPECT_DOUBLE_EQ(controller.scrollRemainder().y, 0.3);
}

std::vector<std::size_t> chunkSizes(const std::vector<InjectedEvent>& events) {
  std::vector<std::size_t> sizes;
  for (const auto& e : events) {
    if (e.key_down) sizes.push_back(e.unicode.size());
  }
  return sizes;
}

TEST_F(RemoteInputControllerTest, TextIsTypedInChunksThatNeverSplitASurrogatePair) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::size_t> chunks;
  };
  const std::string nineteen(19, 'a');
  const std::vector<Row> rows = {
      {"21 units with a high surrogate as the 20th", nineteen + "\xF0\x9F\x98\x80" /* U+1F600 */, {19, 2}},
      {"exactly 20 units", std::string(20, 'b'), {20}},
      {"21 plain units", std::string(21, 'c'), {20, 1}},
      {"a pair ending the text stays whole", nineteen + "\xF0\x9F\x98\x80", {19, 2}},
      {"the accented and wide", "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", {11}},
      {"empty", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    posted().clear();
    controller.handle(text(row.text));
    EXPECT_EQ(chunkSizes(posted()), row.chunks);
    ASSERT_EQ(posted().size(), row.chunks.size() * 2);
    for (std::size_t i = 0; i < posted().size(); i += 2) {
      EXPECT_TRUE(posted()[i].key_down);
      EXPECT_FALSE(posted()[i + 1].key_down);
      EXPECT_EQ(posted()[i].unicode, posted()[i + 1].unicode);
      EXPECT_EQ(posted()[i].key_code, 0);
    }
  }
  posted().clear();
  controller.handle(text(nineteen + "\xF0\x9F\x98\x80"));
  EXPECT_EQ(posted()[2].unicode, (std::u16string{0xD83D, 0xDE00}));
}

TEST_F(RemoteInputControllerTest, TextWhileCommandControlOrOptionIsHeldTypesNothing) {
  for (std::uint64_t flag : {modifier_flag::command, modifier_flag::control, modifier_flag::option}) {
    controller.releaseAll();
    controller.handle(key(InputKind::keyDown, 55, flag));
    posted().clear();
    controller.handle(text("x"));
    EXPECT_TRUE(posted().empty());
  }
  controller.releaseAll();
  controller.handle(key(InputKind::keyDown, 56, modifier_flag::shift));
  posted().clear();
  controller.handle(text("x"));
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[0].flags, modifier_flag::shift);
  InputEvent missing = event(InputKind::text);
  posted().clear();
  controller.handle(missing);
  EXPECT_TRUE(posted().empty());
}

TEST_F(RemoteInputControllerTest, KeysArePostedWithTheirFlagsAndRemembered) {
  controller.handle(key(InputKind::keyDown, key_code::left_arrow, modifier_flag::shift));
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_TRUE(posted()[0].key_down);
  EXPECT_EQ(posted()[0].flags, modifier_flag::shift | modifier_flag::secondary_fn | modifier_flag::numeric_pad);
  EXPECT_EQ(controller.heldKeys().count(key_code::left_arrow), 1u);
  controller.handle(key(InputKind::keyUp, key_code::left_arrow, 0));
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_FALSE(posted()[1].key_down);
  EXPECT_EQ(posted()[1].flags, modifier_flag::secondary_fn | modifier_flag::numeric_pad);
  EXPECT_TRUE(controller.heldKeys().empty());
}

TEST_F(RemoteInputControllerTest, OutOfRangeAndUnpressedKeysPostNothing) {
  controller.handle(key(InputKind::keyDown, 128));
  controller.handle(key(InputKind::keyDown, 500));
  controller.handle(key(InputKind::keyUp, 12));
  InputEvent missing = event(InputKind::keyDown);
  controller.handle(missing);
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(controller.heldKeys().empty());
  controller.handle(key(InputKind::keyDown, 127));
  EXPECT_EQ(posted().size(), 1u);
}

TEST_F(RemoteInputControllerTest, ReleaseAllLetsGoOfEverythingHeld) {
  controller.handle(key(InputKind::keyDown, 56, modifier_flag::shift));
  controller.handle(key(InputKind::keyDown, 0, modifier_flag::shift));
  controller.handle(press(InputKind::buttonDown, 1, first, core::DesktopPoint{0.1, 0.1}));
  controller.handle(scroll(0, 0.3));
  posted().clear();

  InputEvent release = event(InputKind::releaseAll);
  controller.handle(release);
  ASSERT_EQ(posted().size(), 3u);
  std::set<std::uint16_t> released_keys;
  for (const auto& e : posted()) {
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.user_data, kInjectedEventStamp);
    if (e.kind == InjectedEvent::Kind::key) {
      EXPECT_FALSE(e.key_down);
      released_keys.insert(e.key_code);
    } else {
      EXPECT_EQ(e.mouse_type, Type::right_up);
      EXPECT_EQ(e.mouse_button, 1);
      EXPECT_EQ(e.click_state, 1);
      EXPECT_EQ(e.location, (core::DesktopPoint{200, 100}));
    }
  }
  EXPECT_EQ(released_keys, (std::set<std::uint16_t>{0, 56}));
  EXPECT_TRUE(controller.heldKeys().empty());
  EXPECT_TRUE(controller.heldButtons().empty());
  EXPECT_EQ(controller.modifierFlags(), 0u);
  EXPECT_EQ(controller.scrollRemainder(), (core::DesktopPoint{0, 0}));
}

TEST_F(RemoteInputControllerTest, LosingThePermissionReleasesEverythingAndThrows) {
  controller.handle(key(InputKind::keyDown, 4));
  poster->allowed = false;
  posted().clear();
  try {
    controller.handle(event(InputKind::pointer, core::DesktopPoint{0.5, 0.5}));
    FAIL() << "no error";
  } catch (const RemoteInputController::InputError& error) {
    EXPECT_STREQ(error.what(), "Accessibility permission is required to control this Mac.");
    EXPECT_EQ(error.kind(), RemoteInputController::InputError::Kind::permission);
  }
  ASSERT_EQ(posted().size(), 1u);  // the release of the held key, as far as the system takes it
  EXPECT_FALSE(posted()[0].key_down);
  EXPECT_TRUE(controller.heldKeys().empty());
}

TEST_F(RemoteInputControllerTest, ALeaseEventPostsNothing) {
  controller.handle(event(InputKind::lease, core::DesktopPoint{0.5, 0.5}));
  EXPECT_TRUE(posted().empty());
}

TEST_F(RemoteInputControllerTest, EveryPostedEventCarriesTheStamp) {
  controller.handle(event(InputKind::click, core::DesktopPoint{0.5, 0.5}));
  controller.handle(event(InputKind::pointer, core::DesktopPoint{0.6, 0.5}));
  controller.handle(press(InputKind::buttonDown, 2, first));
  controller.handle(scroll(3, 4));
  controller.handle(text("hi"));
  controller.handle(key(InputKind::keyDown, 12));
  controller.releaseAll();
  controller.perform(core::MacCommand::app_switcher);
  ASSERT_GT(posted().size(), 10u);
  for (const auto& e : posted()) EXPECT_EQ(e.user_data, 0x51564C4B5457ULL);
}

TEST_F(RemoteInputControllerTest, CommandsRunThisDesktopsCounterpart) {
  struct Row {
    core::MacCommand command;
    std::vector<std::pair<std::uint16_t, bool>> keys;  // (key code, down) at the HID tap
    std::optional<DesktopAction> action;
    bool launches;
  };
  const std::vector<Row> rows = {
      {core::MacCommand::mission_control, {}, std::nullopt, false},
      {core::MacCommand::app_expose, {}, std::nullopt, false},
      {core::MacCommand::show_desktop, {}, DesktopAction::toggle_show_desktop, false},
      {core::MacCommand::previous_space, {}, DesktopAction::previous_workspace, false},
      {core::MacCommand::next_space, {}, DesktopAction::next_workspace, false},
      {core::MacCommand::spotlight, {{58, true}, {120, true}, {120, false}, {58, false}}, std::nullopt, false},
      {core::MacCommand::app_switcher, {{58, true}, {48, true}, {48, false}, {58, false}}, std::nullopt, false},
      {core::MacCommand::lock_screen, {}, std::nullopt, true},
      {core::MacCommand::screenshot, {{105, true}, {105, false}}, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.command));
    posted().clear();
    commands->actions.clear();
    commands->launches.clear();
    controller.perform(row.command);
    std::vector<std::pair<std::uint16_t, bool>> keys;
    for (const auto& e : posted()) {
      EXPECT_EQ(e.tap, EventTap::hid);
      EXPECT_EQ(e.source, EventSourceState::hid_system);
      keys.emplace_back(e.key_code, e.key_down);
    }
    EXPECT_EQ(keys, row.keys);
    EXPECT_EQ(commands->actions.size(), row.action ? 1u : 0u);
    if (row.action && !commands->actions.empty()) {
      EXPECT_EQ(commands->actions[0], *row.action);
    }
    EXPECT_EQ(commands->launches.size(), row.launches ? 1u : 0u);
  }
}

TEST_F(RemoteInputControllerTest, AShortcutsFlagsBuildUpAndComeDownWithItsModifiers) {
  controller.perform(core::MacCommand::spotlight);
  ASSERT_EQ(posted().size(), 4u);
  EXPECT_EQ(posted()[0].flags, modifier_flag::option);
  EXPECT_EQ(posted()[1].flags, modifier_flag::option | modifier_flag::secondary_fn);  // F2
  EXPECT_EQ(posted()[2].flags, modifier_flag::option | modifier_flag::secondary_fn);
  EXPECT_EQ(posted()[3].flags, 0u);
}

TEST(KeyFlagsTest, FunctionKeypadAndArrowKeysCarryTheirFlags) {
  struct Row {
    std::uint16_t key;
    std::uint64_t flags;
  };
  const std::vector<Row> rows = {
      {0, 0},      {63, 0},       {64, 0x800000}, {65, 0x200000}, {66, 0},        {96, 0x800000},
      {92, 0x200000}, {117, 0x800000}, {122, 0x800000}, {123, 0xA00000}, {126, 0xA00000}, {127, 0},
      {110, 0},    {200, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(keyFlags(row.key), row.flags) << row.key;
}

}  // namespace
}  // namespace kv::machine
