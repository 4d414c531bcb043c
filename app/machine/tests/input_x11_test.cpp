// Input injection observed by a separate X client (Xvfb started by the test).

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/machine/desktop_commands_x11.h"
#include "app/machine/event_poster_x11.h"
#include "app/machine/injected_input_recognizer_x11.h"
#include "app/machine/remote_input_controller.h"
#include "app/machine/x11_connection.h"
#include "platform/manual_run_loop.h"
#include "testing/temp_dir.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using core::InputEvent;
using core::InputKind;
using test_support::InputObserver;
using test_support::ObservedEvent;
using test_support::X11TestClient;
using test_support::XvfbServer;

using Events = std::vector<ObservedEvent>;

constexpr int kLeft = 320;
constexpr int kTop = 200;

std::size_t countOf(const Events& events, int type, unsigned detail) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const ObservedEvent& e) {
    if (e.type != type) return false;
    return (type == ButtonPress || type == ButtonRelease) ? e.button == detail : e.keysym == detail;
  }));
}

class InputX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start();
    observer_ = std::make_unique<InputObserver>(server_->displayName());
    auto poster = std::shared_ptr<EventPosterX11>(EventPosterX11::open(loop_, server_->displayName()));
    ASSERT_NE(poster, nullptr);
    poster_ = poster;
    auto commands = std::shared_ptr<DesktopCommandsX11>(DesktopCommandsX11::open(server_->displayName()));
    controller_ = std::make_unique<RemoteInputController>(poster, commands);
    core::DisplayGeometry geometry;
    geometry.logical_bounds = {kLeft, kTop, 1280, 720};
    controller_->geometry = geometry;
  }
  void TearDown() override {
    controller_.reset();
    poster_.reset();
    observer_.reset();
  }

  // Lets the main loop move on (characters waiting for a spare keycode, spares going back to
  // empty) while the observer reads, until `predicate` holds for what it saw. The loop moves
  // only once the observer has read every character typed so far: a spare keycode is remapped
  // only from the loop, so however slow the machine, no key press is read after its keycode
  // changed meaning (which a real client, reading at once, never is).
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    return observer_->waitFor([&](const Events& events) {
      const auto presses = static_cast<std::size_t>(
          std::count_if(events.begin(), events.end(), [](const ObservedEvent& e) { return e.type == KeyPress; }));
      if (presses >= poster_->typedCharacterCount()) loop_.advance(0.01);
      return predicate(events);
    });
  }

  static InputEvent at(InputKind kind, double x, double y) {
    InputEvent e;
    e.kind = kind;
    e.position = core::DesktopPoint{x, y};
    return e;
  }
  static InputEvent key(InputKind kind, std::uint16_t code, std::uint64_t flags = 0) {
    InputEvent e;
    e.kind = kind;
    e.key_code = code;
    e.modifier_flags = flags;
    return e;
  }
  static InputEvent text(const std::string& value) {
    InputEvent e;
    e.kind = InputKind::text;
    e.text = value;
    return e;
  }

  platform::ManualRunLoop loop_;
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<InputObserver> observer_;
  std::shared_ptr<EventPosterX11> poster_;
  std::unique_ptr<RemoteInputController> controller_;
};

TEST_F(InputX11Test, ClicksLandWherePositionsMapNeverReachingTheFarEdges) {
  struct Row {
    double x, y;
    int root_x, root_y;
  };
  const std::vector<Row> rows = {{0.5, 0.5, 960, 560}, {0, 0, kLeft, kTop}, {1, 1, kLeft + 1279, kTop + 719}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.x << "," << row.y);
    observer_->clear();
    controller_->handle(at(InputKind::click, row.x, row.y));
    ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, ButtonRelease, 1) == 1; }));
    const auto events = observer_->events();
    const auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonPress; });
    ASSERT_NE(press, events.end());
    EXPECT_EQ(press->button, 1u);
    EXPECT_EQ(press->x, row.root_x);
    EXPECT_EQ(press->y, row.root_y);
  }
}

TEST_F(InputX11Test, ADragPressesMovesWithTheButtonHeldAndReleases) {
  const auto id = platform::Uuid::random();
  InputEvent down = at(InputKind::buttonDown, 0.25, 0.25);
  down.press_id = id;
  controller_->handle(down);
  controller_->handle(at(InputKind::pointer, 0.5, 0.5));
  InputEvent up;
  up.kind = InputKind::buttonUp;
  up.press_id = id;
  controller_->handle(up);
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, ButtonRelease, 1) == 1; }));
  const auto events = observer_->events();
  const auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonPress; });
  ASSERT_NE(press, events.end());
  EXPECT_EQ(press->x, kLeft + 320);
  EXPECT_EQ(press->y, kTop + 180);
  const auto drag = std::find_if(press, events.end(), [](const auto& e) { return e.type == MotionNotify && e.x == 960; });
  ASSERT_NE(drag, events.end());
  EXPECT_TRUE(drag->state & Button1Mask);
  const auto release = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonRelease; });
  EXPECT_EQ(release->x, 960);
  EXPECT_EQ(release->y, 560);
}

TEST_F(InputX11Test, ScrollPixelsBecomeWheelClicksWithTheRestCarried) {
  auto scroll = [&](double dx, double dy, std::optional<std::int64_t> phase) {
    InputEvent e = at(InputKind::scroll, 0.5, 0.5);
    e.delta_x = dx;
    e.delta_y = dy;
    e.scroll_phase = phase;
    controller_->handle(e);
  };
  scroll(0, 120, 1);  // three clicks up
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, ButtonRelease, 4) == 3; }));
  scroll(0, 30, 2);   // not yet a click
  scroll(0, 30, 2);   // 60: one click, 20 carried
  scroll(0, -25, 2);  // -5: nothing
  scroll(-45, 0, 2);  // one click right, 5 carried
  scroll(0, -40, 2);  // -45: one click down
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, ButtonRelease, 5) == 1; }));
  const auto events = observer_->events();
  EXPECT_EQ(countOf(events, ButtonPress, 4), 4u);
  EXPECT_EQ(countOf(events, ButtonPress, 7), 1u);
  EXPECT_EQ(countOf(events, ButtonPress, 5), 1u);
  EXPECT_EQ(countOf(events, ButtonPress, 6), 0u);
}

TEST_F(InputX11Test, KeysArriveWithTheirModifiers) {
  constexpr std::uint64_t shift = modifier_flag::shift;
  constexpr std::uint64_t command = modifier_flag::command;
  controller_->handle(key(InputKind::keyDown, 56, shift));  // Shift
  controller_->handle(key(InputKind::keyDown, 0, shift));   // A
  controller_->handle(key(InputKind::keyUp, 0, shift));
  controller_->handle(key(InputKind::keyUp, 56, 0));
  controller_->handle(key(InputKind::keyDown, 8, command));  // C with command, the key not pressed
  controller_->handle(key(InputKind::keyUp, 8, command));
  controller_->handle(key(InputKind::keyDown, 123, 0));  // left arrow
  controller_->handle(key(InputKind::keyUp, 123, 0));
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, KeyRelease, XK_Left) == 1; }));

  Events presses;
  for (const auto& e : observer_->events()) {
    if (e.type == KeyPress) presses.push_back(e);
  }
  ASSERT_EQ(presses.size(), 5u);
  EXPECT_EQ(presses[0].keysym, static_cast<unsigned long>(XK_Shift_L));
  EXPECT_EQ(presses[1].keysym, static_cast<unsigned long>(XK_A));
  EXPECT_TRUE(presses[1].state & ShiftMask);
  EXPECT_EQ(presses[2].keysym, static_cast<unsigned long>(XK_Super_L));
  EXPECT_EQ(presses[3].keysym, static_cast<unsigned long>(XK_c));
  EXPECT_TRUE(presses[3].state & Mod4Mask);
  EXPECT_FALSE(presses[3].state & ShiftMask);
  EXPECT_EQ(presses[4].keysym, static_cast<unsigned long>(XK_Left));
  EXPECT_EQ(presses[4].state & (ShiftMask | Mod4Mask), 0u);
}

TEST_F(InputX11Test, UnicodeTextIsTypedExactly) {
  const std::string typed = "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80";  // héllo 中文 😀
  controller_->handle(text(typed));
  EXPECT_TRUE(waitFor([&](const Events&) { return observer_->typedText().size() >= typed.size(); }));
  EXPECT_EQ(observer_->typedText(), typed);
}

TEST_F(InputX11Test, TextThatOutrunsTheSpareKeycodesWaitsForThemAndStaysInOrder) {
  // More different characters than the layout has free keycodes, then a key after them.
  std::string typed;
  for (char32_t c = 0x100; c < 0x100 + 40; ++c) {
    typed += static_cast<char>(0xC0 | (c >> 6));
    typed += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_LT(poster_->spareKeycodeCount(), 40u);
  controller_->handle(text(typed));
  EXPECT_GT(poster_->pendingCount(), 0u);
  controller_->handle(key(InputKind::keyDown, 53));  // Escape, after the text
  controller_->handle(key(InputKind::keyUp, 53));
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, KeyRelease, XK_Escape) == 1; }));
  EXPECT_EQ(observer_->typedText(), typed);
  const auto events = observer_->events();
  EXPECT_EQ(std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == KeyPress; })->keysym,
            0x01000100UL);
}

TEST_F(InputX11Test, TwentyOneUnitsWithAPairAtTheBoundaryArriveWhole) {
  const std::string typed = std::string(19, 'a') + "\xF0\x9F\x98\x80" + "b";
  controller_->handle(text(typed));
  EXPECT_TRUE(waitFor([&](const Events&) { return observer_->typedText().size() >= typed.size(); }));
  EXPECT_EQ(observer_->typedText(), typed);
}

TEST_F(InputX11Test, ReleaseAllReleasesHeldKeysAndButtons) {
  controller_->handle(key(InputKind::keyDown, 4));  // h, held
  InputEvent down = at(InputKind::buttonDown, 0.5, 0.5);
  down.button = 1;
  down.press_id = platform::Uuid::random();
  controller_->handle(down);
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, ButtonPress, 3) == 1; }));
  EXPECT_EQ(countOf(observer_->events(), KeyRelease, XK_h), 0u);

  InputEvent release;
  release.kind = InputKind::releaseAll;
  controller_->handle(release);
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, ButtonRelease, 3) == 1 && countOf(e, KeyRelease, XK_h) == 1; }));
}

TEST_F(InputX11Test, AKeyCodeOf128OrMoreIsIgnored) {
  controller_->handle(key(InputKind::keyDown, 128));
  controller_->handle(key(InputKind::keyDown, 200));
  controller_->handle(key(InputKind::keyDown, 6));  // z, as a marker that everything before it arrived
  controller_->handle(key(InputKind::keyUp, 6));
  ASSERT_TRUE(waitFor([](const Events& e) { return countOf(e, KeyRelease, XK_z) == 1; }));
  const auto events = observer_->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.type == KeyPress; }), 1);
}

TEST_F(InputX11Test, OurEventsComeFromAnXtestDevice) {
  // A raw-event listener on the root window sees the source device of every input event.
  X11TestClient listener(server_->displayName());
  Display* display = listener.display();
  int opcode = 0, event_base = 0, error_base = 0;
  ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base));
  int major = 2, minor = 0;
  ASSERT_EQ(XIQueryVersion(display, &major, &minor), Success);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(display, listener.root(), &mask, 1);
  listener.sync();

  controller_->handle(key(InputKind::keyDown, 1));
  controller_->handle(key(InputKind::keyUp, 1));
  int source = -1;
  for (int i = 0; i < 500 && source < 0; ++i) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.xcookie.type == GenericEvent && event.xcookie.extension == opcode && XGetEventData(display, &event.xcookie)) {
        if (event.xcookie.evtype == XI_RawKeyPress) source = static_cast<XIRawEvent*>(event.xcookie.data)->sourceid;
        XFreeEventData(display, &event.xcookie);
      }
    }
    usleep(10'000);
  }
  ASSERT_GE(source, 0);

  auto recognizer = InjectedInputRecognizerX11::open(server_->displayName());
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(recognizer->isInjectedSource(source));
  // Every other keyboard device (the masters and the server's own keyboard) is not.
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int others = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = devices[i].name;
    if (name.find("XTEST") != std::string::npos) continue;
    EXPECT_FALSE(recognizer->isInjectedSource(devices[i].deviceid)) << name;
    ++others;
  }
  XIFreeDeviceInfo(devices);
  EXPECT_GE(others, 3);
  EXPECT_FALSE(recognizer->isInjectedSource(9999));
}

class DesktopCommandsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start({640, 480, {}});
    wm_ = std::make_unique<X11TestClient>(server_->displayName());
    // Stand in for a window manager: publish the workspace properties and listen for requests.
    XSelectInput(wm_->display(), wm_->root(), SubstructureNotifyMask);
    setCardinal("_NET_NUMBER_OF_DESKTOPS", 3);
    setCardinal("_NET_CURRENT_DESKTOP", 1);
    setCardinal("_NET_SHOWING_DESKTOP", 0);
    commands_ = DesktopCommandsX11::open(server_->displayName());
    ASSERT_NE(commands_, nullptr);
  }

  void setCardinal(const char* name, long value) {
    XChangeProperty(wm_->display(), wm_->root(), XInternAtom(wm_->display(), name, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    wm_->sync();
  }

  // The requests that reached the window manager: (message name, first value).
  std::vector<std::pair<std::string, long>> requests() {
    std::vector<std::pair<std::string, long>> result;
    wm_->sync();
    for (int i = 0; i < 20; ++i) {
      while (XPending(wm_->display()) > 0) {
        XEvent event;
        XNextEvent(wm_->display(), &event);
        if (event.type != ClientMessage) continue;
        const XOwned<char> name(XGetAtomName(wm_->display(), event.xclient.message_type));
        result.emplace_back(name.get(), event.xclient.data.l[0]);
      }
      usleep(5'000);
    }
    return result;
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11TestClient> wm_;
  std::unique_ptr<DesktopCommandsX11> commands_;
};

TEST_F(DesktopCommandsX11Test, WorkspaceAndShowDesktopRequestsReachTheWindowManager) {
  commands_->perform(DesktopAction::next_workspace);
  commands_->perform(DesktopAction::previous_workspace);
  commands_->perform(DesktopAction::toggle_show_desktop);
  EXPECT_EQ(requests(), (std::vector<std::pair<std::string, long>>{
                            {"_NET_CURRENT_DESKTOP", 2}, {"_NET_CURRENT_DESKTOP", 0}, {"_NET_SHOWING_DESKTOP", 1}}));

  setCardinal("_NET_CURRENT_DESKTOP", 2);  // the last one: no further
  setCardinal("_NET_SHOWING_DESKTOP", 1);
  commands_->perform(DesktopAction::next_workspace);
  commands_->perform(DesktopAction::toggle_show_desktop);
  EXPECT_EQ(requests(), (std::vector<std::pair<std::string, long>>{{"_NET_SHOWING_DESKTOP", 0}}));

  setCardinal("_NET_CURRENT_DESKTOP", 0);  // the first one: no further back
  commands_->perform(DesktopAction::previous_workspace);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DesktopCommandsX11Test, WithoutAWindowManagerNothingIsAsked) {
  for (const char* name : {"_NET_NUMBER_OF_DESKTOPS", "_NET_CURRENT_DESKTOP", "_NET_SHOWING_DESKTOP"}) {
    XDeleteProperty(wm_->display(), wm_->root(), XInternAtom(wm_->display(), name, False));
  }
  wm_->sync();
  commands_->perform(DesktopAction::next_workspace);
  commands_->perform(DesktopAction::toggle_show_desktop);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DesktopCommandsX11Test, ALaunchStartsTheProgramInTheBackground) {
  const test_support::TempDir directory;
  const auto marker = directory.path() / "launched";
  commands_->launch({"/bin/sh", {"-c", "echo started > '" + marker.string() + "'"}});
  commands_->launch({"/nonexistent/program", {}});  // silently nothing
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0;
    if (!seen) usleep(10'000);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kv::machine
