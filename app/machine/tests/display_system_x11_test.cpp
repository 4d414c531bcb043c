// Displays and modes against a real X server (Xvfb started by the test).

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

#include "app/machine/display_system_x11.h"
#include "app/machine/mac_display_modes.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

class DisplaySystemX11Test : public ::testing::Test {
 protected:
  // Each case gets its own Xvfb, a separate client that observes and alters the server, and the
  // system under test on its own connection; if open returns null, setup fails.
  void SetUp() override {
    server_ = XvfbServer::start();
    client_ = std::make_unique<X11TestClient>(server_->displayName());
    system_ = DisplaySystemX11::open(server_->displayName());
    ASSERT_NE(system_, nullptr);
  }

  // Interns the name on the client's connection; display ids are compared with these values, for
  // example the output's id with atom("screen").
  std::uint32_t atom(const char* name) {
    return static_cast<std::uint32_t>(XInternAtom(client_->display(), name, False));
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11TestClient> client_;
  std::unique_ptr<DisplaySystemX11> system_;
};

TEST_F(DisplaySystemX11Test, TheScreensOutputIsOfferedAndSoftwareRegionsAreNot) {
  client_->setMonitor("SOMEONE-ELSES", 0, 0, 800, 600);
  client_->setMonitor("OURS", 100, 100, 640, 480);
  const Atom ours = atom("OURS");
  // Writes only OURS, as one 32-bit atom, into the root-window property that DisplaySystemX11
  // reads for its own virtual displays, so SOMEONE-ELSES stays a foreign software monitor.
  XChangeProperty(client_->display(), client_->root(), XInternAtom(client_->display(), DisplaySystemX11::kVirtualDisplaysProperty, False),
                  XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&ours), 1);
  client_->sync();

  const auto displays = MacDisplayModes::displays(*system_);
  // Only two entries come back, the output named screen and OURS; the foreign monitor is left out.
  ASSERT_EQ(displays.size(), 2u);
  const auto output = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.name == "screen"; });
  ASSERT_NE(output, displays.end());
  EXPECT_EQ(output->id, atom("screen"));
  EXPECT_EQ(output->width, 1920);
  EXPECT_EQ(output->height, 1080);
  EXPECT_TRUE(output->is_main);  // no primary: the one at the origin
  const auto own = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.name == "OURS"; });
  ASSERT_NE(own, displays.end());
  // Our own display shows each point as two pixels across and down: its size is in points.
  EXPECT_EQ(own->width, 320);
  EXPECT_EQ(own->height, 240);
  EXPECT_FALSE(own->is_main);

  // Xvfb's output has no EDID: no physical panel is known.
  EXPECT_TRUE(MacDisplayModes::hardwareDisplays(*system_).empty());
}

// Adds three modes to the output. 2560x1440 exceeds the screen's maximum and must be dropped, so
// the expected list is the existing 1920x1080 followed by the two added modes, largest first.
TEST_F(DisplaySystemX11Test, ModesAreTheOutputsModesFittingTheScreenLargestFirst) {
  const auto small = client_->addMode("kv-1280x720", 1280, 720, 60);
  const auto medium = client_->addMode("kv-1600x900", 1600, 900, 75);
  client_->addMode("kv-2560x1440", 2560, 1440, 60);  // beyond the screen's maximum size

  const auto modes = MacDisplayModes::modes(*system_, atom("screen"));
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  for (const auto& m : modes) sizes.emplace_back(m.width, m.height);
  EXPECT_EQ(sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1920, 1080}, {1600, 900}, {1280, 720}}));
  // io_mode_id carries the id addMode returned, so an added mode can be found in the list by that
  // id.
  const auto medium_mode = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.io_mode_id == static_cast<std::int32_t>(medium); });
  ASSERT_NE(medium_mode, modes.end());
  // The 75 Hz given to addMode must come back as a refresh rate within 0.01 Hz.
  EXPECT_NEAR(medium_mode->refresh_hz, 75.0, 0.01);
  EXPECT_FALSE(medium_mode->isHiDPI());
  EXPECT_NE(std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.io_mode_id == static_cast<std::int32_t>(small); }),
            modes.end());

  const auto current = system_->currentMode(atom("screen"));
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->pixel_width, 1920);
  // An unknown display id yields an empty list rather than an error.
  EXPECT_TRUE(MacDisplayModes::modes(*system_, atom("nonexistent")).empty());
}

TEST_F(DisplaySystemX11Test, ARealModeSwitchAndBack) {
  const auto small = client_->addMode("kv-1280x720", 1280, 720, 60);
  const auto screen_id = atom("screen");
  const auto original = system_->currentMode(screen_id);
  ASSERT_TRUE(original.has_value());
  auto modes = MacDisplayModes::modes(*system_, screen_id);
  const auto target = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.io_mode_id == static_cast<std::int32_t>(small); });
  ASSERT_NE(target, modes.end());

  ASSERT_TRUE(MacDisplayModes::switchMode(*system_, *target, screen_id));
  // The switch is checked from the other client's view of the screen size, not only through the
  // system's own reports.
  EXPECT_EQ(client_->screenSize(), (std::pair<int, int>{1280, 720}));  // another client sees it
  EXPECT_EQ(system_->currentMode(screen_id)->io_mode_id, target->io_mode_id);
  const auto displays = MacDisplayModes::displays(*system_);
  ASSERT_FALSE(displays.empty());
  // After the switch, the first display entry reports the new width of 1280.
  EXPECT_EQ(displays[0].width, 1280);

  // Switching to the mode captured before the change restores 1920x1080, and currentMode reports
  // that mode's id again.
  ASSERT_TRUE(MacDisplayModes::switchMode(*system_, *original, screen_id));
  EXPECT_EQ(client_->screenSize(), (std::pair<int, int>{1920, 1080}));
  EXPECT_EQ(system_->currentMode(screen_id)->io_mode_id, original->io_mode_id);
}

TEST_F(DisplaySystemX11Test, ASwitchIsUndoneWhenTheApplicationLetsGo) {
  const auto medium = client_->addMode("kv-1600x900", 1600, 900, 75);
  const auto screen_id = atom("screen");
  auto modes = MacDisplayModes::modes(*system_, screen_id);
  const auto target = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.io_mode_id == static_cast<std::int32_t>(medium); });
  ASSERT_NE(target, modes.end());
  ASSERT_TRUE(MacDisplayModes::switchMode(*system_, *target, screen_id));
  EXPECT_EQ(client_->screenSize(), (std::pair<int, int>{1600, 900}));

  // Destroying the system object without switching back must restore the original size; the other
  // client then sees 1920x1080.
  system_.reset();
  EXPECT_EQ(client_->screenSize(), (std::pair<int, int>{1920, 1080}));
}

TEST_F(DisplaySystemX11Test, SwitchingToAModeTheOutputLacksFailsAndChangesNothing) {
  DisplayMode foreign;
  // This id belongs to no mode on any output, so both the real output and an unknown display
  // refuse the switch, and the screen stays at 1920x1080.
  foreign.io_mode_id = 0x7ffffff;
  foreign.width = foreign.pixel_width = 800;
  foreign.height = foreign.pixel_height = 600;
  EXPECT_FALSE(MacDisplayModes::switchMode(*system_, foreign, atom("screen")));
  EXPECT_FALSE(MacDisplayModes::switchMode(*system_, foreign, atom("nonexistent")));
  EXPECT_EQ(client_->screenSize(), (std::pair<int, int>{1920, 1080}));
}

}  // namespace
}  // namespace kv::machine
