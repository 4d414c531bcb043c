#include <gtest/gtest.h>

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <fstream>

#include "app/machine/capture_source_x11.h"
#include "app/machine/capture_stream_x11.h"
#include "app/machine/display_capture.h"
#include "app/machine/display_system_x11.h"
#include "app/machine/event_poster_x11.h"
#include "app/machine/mac_display_modes.h"
#include "app/machine/remote_input_controller.h"
#include "app/machine/virtual_display_x11.h"
#include "app/machine/x11_connection.h"
#include "app/machine/x11_monitors.h"
#include "platform/instance_lock.h"
#include "platform/manual_run_loop.h"
#include "testing/bad_files.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

class VirtualDisplayX11Test : public ::testing::Test {
 protected:
  // A stopped capture stream's thread may still be closing its connection to the server.
  void TearDown() override { CaptureStreamX11::waitForStoppedThreads(); }

  // A canvas for a 1024x768 main display and a 1352x878-point virtual display beside it;
  // `largest` makes room for the largest one (3200x3200 points, 6400x6400 pixels), at 8 bits
  // a pixel so that the big server starts quickly.
  void startServer(bool largest, int canvas_width = 1024 + 2704, int canvas_height = 1756) {
    startServerSized(largest, canvas_width, canvas_height);
  }
  // The same, with the main display a region of the test's own in place of the server's output:
  // a server without an output in use keeps the pointer nowhere.
  void startServerWithoutOutput(int canvas_width, int canvas_height) {
    ASSERT_NO_FATAL_FAILURE(startServerSized(false, canvas_width, canvas_height));
    Display* d = client->display();
    XRRScreenResources* resources = XRRGetScreenResources(d, client->root());
    ASSERT_EQ(XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0),
              RRSetConfigSuccess);
    XRRFreeScreenResources(resources);
    client->setMonitor("MAIN", 0, 0, 1024, 768);
    client->sync();
  }
  void startServerSized(bool largest, int canvas_width, int canvas_height) {
    XvfbServer::Options options{canvas_width, canvas_height, {}};
    if (largest) options.extra_arguments = {"-screen", "0", std::to_string(1024 + 6400) + "x6400x8"};
    server = XvfbServer::start(options);
    client = std::make_unique<X11TestClient>(server->displayName());
    // The main display shows 1024x768; the canvas shrinks to it.
    Display* d = client->display();
    const RRMode mode = client->addMode("1024x768", 1024, 768, 60);
    XRRScreenResources* resources = XRRGetScreenResources(d, client->root());
    ASSERT_TRUE(resources && resources->ncrtc > 0 && resources->noutput > 0);
    RROutput output = resources->outputs[0];
    ASSERT_EQ(XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1),
              RRSetConfigSuccess);
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(d, client->root(), 1024, 768, 271, 203);
    client->sync();
    ASSERT_EQ(client->screenSize(), std::make_pair(1024, 768));
  }

  std::optional<X11Monitor> monitor(const std::string& name) {
    for (const auto& m : listX11Monitors(client->display())) {
      if (m.name == name) return m;
    }
    return std::nullopt;
  }

  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<X11TestClient> client;
};

TEST_F(VirtualDisplayX11Test, CreatesBesideTheMainDisplayAndGoesAway) {
  ASSERT_NO_FATAL_FAILURE(startServer(false));
  auto virtual_display = VirtualDisplayX11::create(server->displayName(), "KV-VIRTUAL", 1352, 878);
  ASSERT_TRUE(virtual_display);
  EXPECT_NE(virtual_display->displayId(), 0u);
  const auto m = monitor("KV-VIRTUAL");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 1024);
  EXPECT_EQ(m->y, 0);
  EXPECT_EQ(m->width, 2704);
  EXPECT_EQ(m->height, 1756);
  EXPECT_EQ(m->id, virtual_display->displayId());
  EXPECT_TRUE(virtual_display->isInHiDPIMode());
  EXPECT_TRUE(virtual_display->selectHiDPIMode());
  EXPECT_EQ(client->screenSize(), std::make_pair(1024 + 2704, 1756));

  // The display list knows it as the application's own.
  auto system = DisplaySystemX11::open(server->displayName());
  ASSERT_TRUE(system);
  bool found = false;
  for (const auto& screen : system->screens()) {
    if (screen.display_id != virtual_display->displayId()) continue;
    found = true;
    EXPECT_EQ(screen.vendor, VirtualDisplay::kVendor);
    EXPECT_EQ(screen.model, VirtualDisplay::kProduct);
    EXPECT_FALSE(screen.is_main);
  }
  EXPECT_TRUE(found);

  // What is drawn in its region can be read back from the screen.
  const Window w = client->createWindow(1024 + 100, 200, 50, 40, 0x11aa55);
  XImage* image = XGetImage(client->display(), client->root(), 1024 + 110, 210, 1, 1, AllPlanes, ZPixmap);
  ASSERT_TRUE(image);
  EXPECT_EQ(XGetPixel(image, 0, 0) & 0xffffff, 0x11aa55u);
  XDestroyImage(image);
  XDestroyWindow(client->display(), w);

  virtual_display.reset();
  EXPECT_FALSE(monitor("KV-VIRTUAL"));
  EXPECT_EQ(client->screenSize(), std::make_pair(1024, 768));
  for (const auto& screen : system->screens()) EXPECT_NE(screen.vendor, VirtualDisplay::kVendor);
}

// What a user or a crash may leave where the journal belongs is never followed nor read without
// end: nothing is put back from it, it is set aside, and the next display writes its own.
class BadVirtualDisplayJournals : public VirtualDisplayX11Test,
                                  public ::testing::WithParamInterface<test_support::BadFile> {};

TEST_P(BadVirtualDisplayJournals, PutNothingBackAndMakeRoomForTheNextJournal) {
  ASSERT_NO_FATAL_FAILURE(startServer(false));
  test_support::TempDir dir;
  const auto owner = platform::InstanceLock::take(dir.path() / "instance.lock");
  ASSERT_TRUE(owner.lock);
  const auto journal = dir.path() / "virtual-display.json";
  // Elsewhere: a journal of this very server, which would shrink its canvas if it were read.
  const std::string elsewhere =
      R"({"display":")" + server->displayName() + R"(","monitor":"KV-LEFT","canvas":[800,600,200,150]})";
  test_support::plantBadFile(journal, GetParam(), elsewhere);
  VirtualDisplayX11::undoLeftovers(server->displayName(), journal, *owner.lock);
  EXPECT_EQ(client->screenSize(), std::make_pair(1024, 768));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(journal)));

  auto display = VirtualDisplayX11::create(server->displayName(), "KV-VIRTUAL", 640, 480, journal);
  ASSERT_TRUE(display);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journal)));
  display.reset();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(client->screenSize(), std::make_pair(1024, 768));
}

INSTANTIATE_TEST_SUITE_P(Table, BadVirtualDisplayJournals, ::testing::ValuesIn(test_support::kBadFiles),
                         [](const auto& row) { return "row" + std::to_string(row.index); });

TEST_F(VirtualDisplayX11Test, SizeLimits) {
  ASSERT_NO_FATAL_FAILURE(startServer(true));
  auto virtual_display = VirtualDisplayX11::create(server->displayName(), "KV-VIRTUAL", 1352, 878);
  ASSERT_TRUE(virtual_display);
  struct Row {
    int width;
    int height;
    bool accepted;
  };
  const Row rows[] = {
      {0, 900, false},    {3201, 900, false}, {900, 0, false}, {900, 3201, false}, {-5, 900, false},
      {3200, 3200, true}, {1, 1, true},       {1920, 1080, true},
  };
  for (const Row& row : rows) {
    const int before_w = virtual_display->width(), before_h = virtual_display->height();
    EXPECT_EQ(virtual_display->apply(row.width, row.height), row.accepted) << row.width << "x" << row.height;
    const int w = row.accepted ? row.width : before_w, h = row.accepted ? row.height : before_h;
    EXPECT_EQ(virtual_display->width(), w);
    EXPECT_EQ(virtual_display->height(), h);
    const auto m = monitor("KV-VIRTUAL");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 1024);
    EXPECT_EQ(m->width, 2 * w);
    EXPECT_EQ(m->height, 2 * h);
    EXPECT_TRUE(virtual_display->isInHiDPIMode());
  }
  EXPECT_FALSE(VirtualDisplayX11::create(server->displayName(), "KV-OTHER", 0, 900));
  EXPECT_FALSE(monitor("KV-OTHER"));
}

TEST_F(VirtualDisplayX11Test, ReplacesAMonitorLeftBehind) {
  ASSERT_NO_FATAL_FAILURE(startServer(false));
  client->setMonitor("KV-VIRTUAL", 5000, 0, 100, 100);
  auto virtual_display = VirtualDisplayX11::create(server->displayName(), "KV-VIRTUAL", 640, 480);
  ASSERT_TRUE(virtual_display);
  const auto m = monitor("KV-VIRTUAL");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 1024);
  EXPECT_EQ(m->width, 1280);
}

// Another program's display (another data folder's run, say) stands beside the main display:
// ours goes to its right, and each goes without taking the other or its room on the canvas.
TEST_F(VirtualDisplayX11Test, GoesBesideAnotherProgramsDisplayAndLeavesItAlone) {
  ASSERT_NO_FATAL_FAILURE(startServer(false));
  auto others = VirtualDisplayX11::create(server->displayName(), "KV-VIEWER (0a1b2c3d)", 320, 240);
  ASSERT_TRUE(others);
  auto ours = VirtualDisplayX11::create(server->displayName(), "KV-VIEWER (4e5f6a7b)", 640, 480);
  ASSERT_TRUE(ours);
  const auto other_monitor = monitor("KV-VIEWER (0a1b2c3d)"), our_monitor = monitor("KV-VIEWER (4e5f6a7b)");
  ASSERT_TRUE(other_monitor && our_monitor);
  EXPECT_EQ(other_monitor->x, 1024);
  EXPECT_EQ(our_monitor->x, 1024 + 640);
  EXPECT_EQ(our_monitor->y, 0);
  EXPECT_EQ(client->screenSize(), std::make_pair(1024 + 640 + 1280, 960));

  others.reset();
  EXPECT_FALSE(monitor("KV-VIEWER (0a1b2c3d)"));
  EXPECT_EQ(monitor("KV-VIEWER (4e5f6a7b)")->x, 1024 + 640);
  EXPECT_EQ(client->screenSize(), std::make_pair(1024 + 640 + 1280, 960));
  ours.reset();
  EXPECT_EQ(client->screenSize(), std::make_pair(1024, 768));
}

// A killed run's journal, undone while another program's display stands on the grown canvas:
// only the killed run's display goes, and the canvas keeps room for the other.
TEST_F(VirtualDisplayX11Test, LeftoversAreUndoneAroundAnotherProgramsDisplay) {
  ASSERT_NO_FATAL_FAILURE(startServer(false));
  test_support::TempDir dir;
  const auto owner = platform::InstanceLock::take(dir.path() / "instance.lock");
  ASSERT_TRUE(owner.lock);
  const auto journal = dir.path() / "virtual-display.json";
  // What the killed run left: its monitor beside the main display, the canvas grown for it.
  client->setMonitor("KV-LEFT (0a1b2c3d)", 1024, 0, 640, 480);
  XRRSetScreenSize(client->display(), client->root(), 1024 + 640, 768, 440, 203);
  client->sync();
  std::ofstream(journal) << R"({"display":")" << server->displayName()
                          << R"j(","monitor":"KV-LEFT (0a1b2c3d)","canvas":[1024,768,271,203]})j";
  auto others = VirtualDisplayX11::create(server->displayName(), "KV-VIEWER (4e5f6a7b)", 640, 480);
  ASSERT_TRUE(others);
  ASSERT_EQ(monitor("KV-VIEWER (4e5f6a7b)")->x, 1024 + 640);

  EXPECT_TRUE(VirtualDisplayX11::undoLeftovers(server->displayName(), journal, *owner.lock));
  EXPECT_FALSE(monitor("KV-LEFT (0a1b2c3d)"));
  const auto other_monitor = monitor("KV-VIEWER (4e5f6a7b)");
  ASSERT_TRUE(other_monitor);
  EXPECT_EQ(other_monitor->x, 1024 + 640);
  EXPECT_EQ(client->screenSize(), std::make_pair(1024 + 640 + 1280, 960));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// A display's name carries its owner's mark: the same at every run of one data folder, however
// the folder is spelt, another for another folder, the process's own without a journal.
TEST(VirtualDisplayOwnerMark, FollowsTheDataFolder) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  const auto mark = [](const std::filesystem::path& folder) {
    return VirtualDisplayFactoryX11::ownerMark(folder / "virtual-display.json");
  };
  const std::string a = mark(dir.path() / "a");
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(mark(dir.path() / "a"), a);
  EXPECT_EQ(mark(dir.path() / "b" / ".." / "a"), a);
  EXPECT_EQ(mark(dir.path() / "link"), a);
  EXPECT_NE(mark(dir.path() / "b"), a);
  EXPECT_EQ(VirtualDisplayFactoryX11::ownerMark(std::nullopt), std::to_string(::getpid()));
}

// The viewer's display is shared in points: the display list and the captured geometry give the
// size the viewer's request asked for, with two pixels to a point; the stream scale applies to
// points; and clicks at its corners and centre land on its own pixels exactly (on a server that
// lets the pointer go there).
TEST_F(VirtualDisplayX11Test, TheViewersDisplayIsSharedInPointsAndClicksLandOnItsCornersAndCentre) {
  ASSERT_NO_FATAL_FAILURE(startServerWithoutOutput(1024 + 2600, 3036));
  struct Row {
    int width, height;  // points
    core::StreamScale stream_scale;
    std::int64_t stream_width, stream_height;
  };
  const Row rows[] = {
      {700, 1518, core::StreamScale::standard, 700, 1518},  // a phone, "standard"
      {1300, 600, core::StreamScale::balanced, 1950, 900},  // a turned phone, larger text
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height);
    auto virtual_display = VirtualDisplayX11::create(server->displayName(), "KV-VIEWER", row.width, row.height);
    ASSERT_TRUE(virtual_display);
    const std::uint32_t id = virtual_display->displayId();

    auto system = DisplaySystemX11::open(server->displayName());
    ASSERT_TRUE(system);
    const auto displays = MacDisplayModes::displays(*system);
    const auto listed = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == id; });
    ASSERT_NE(listed, displays.end());
    EXPECT_EQ(listed->width, row.width);
    EXPECT_EQ(listed->height, row.height);

    platform::ManualRunLoop loop;
    auto source = CaptureSourceX11::open(loop, server->displayName());
    ASSERT_TRUE(source);
    DisplayCapture capture(loop, source);
    std::optional<DisplayCapture::StartResult> started;
    capture.start(id, core::StreamProfile::maximum(60), row.stream_scale, 1, {}, false,
                  [&](DisplayCapture::StartResult result) { started = std::move(result); });
    ASSERT_TRUE(test_support::waitUntil(loop, [&] { return started.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<core::DisplayGeometry>(*started));
    const auto geometry = std::get<core::DisplayGeometry>(*started);
    EXPECT_EQ(geometry.logical_bounds, (core::DesktopRect{1024, 0, static_cast<double>(row.width), static_cast<double>(row.height)}));
    EXPECT_EQ(geometry.scale, 2);
    EXPECT_EQ(std::make_pair(geometry.pixel_width, geometry.pixel_height), std::make_pair(row.stream_width, row.stream_height));
    capture.stop();

    // Observed by a window over the whole canvas, grown for the display.
    test_support::InputObserver observer(server->displayName());
    RemoteInputController controller(std::shared_ptr<EventPoster>(EventPosterX11::open(loop, server->displayName())), nullptr);
    controller.geometry = geometry;
    const int right = 1024 + 2 * row.width - 1, bottom = 2 * row.height - 1;
    struct Click {
      double x, y;
      int root_x, root_y;
    };
    const Click clicks[] = {{0, 0, 1024, 0},     {1, 0, right, 0}, {0, 1, 1024, bottom},
                            {1, 1, right, bottom}, {0.5, 0.5, 1024 + row.width, row.height}};
    for (const Click& click : clicks) {
      SCOPED_TRACE(::testing::Message() << click.x << "," << click.y);
      observer.clear();
      core::InputEvent event;
      event.kind = core::InputKind::click;
      event.position = core::DesktopPoint{click.x, click.y};
      controller.handle(event);
      ASSERT_TRUE(observer.waitFor([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonRelease; });
      }));
      const auto events = observer.events();
      const auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonPress; });
      ASSERT_NE(press, events.end());
      EXPECT_EQ(std::make_pair(press->x, press->y), std::make_pair(click.root_x, click.root_y));
    }
    loop.runPending();
  }
}

// A server whose output shows the main display keeps the pointer on it: a click meant for the
// viewer's display is left out rather than pressed at the main display's edge. Clicks on the
// main display still land.
TEST_F(VirtualDisplayX11Test, AClickThePointerCannotReachIsLeftOutNotPressedElsewhere) {
  ASSERT_NO_FATAL_FAILURE(startServer(false, 1024 + 1400, 3036));
  auto virtual_display = VirtualDisplayX11::create(server->displayName(), "KV-VIEWER", 700, 1518);
  ASSERT_TRUE(virtual_display);
  platform::ManualRunLoop loop;
  test_support::InputObserver observer(server->displayName());
  RemoteInputController controller(std::shared_ptr<EventPoster>(EventPosterX11::open(loop, server->displayName())), nullptr);
  const auto click = [&](double x, double y) {
    core::InputEvent event;
    event.kind = core::InputKind::click;
    event.position = core::DesktopPoint{x, y};
    controller.handle(event);
  };
  const auto pressed = [](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonPress; });
  };
  core::DisplayGeometry geometry;
  geometry.logical_bounds = {1024, 0, 700, 1518};
  controller.geometry = geometry;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}}) click(x, y);
  EXPECT_FALSE(observer.waitFor(pressed, 1.0));
  EXPECT_TRUE(controller.heldButtons().empty());

  geometry.logical_bounds = {0, 0, 1024, 768};
  controller.geometry = geometry;
  click(0.5, 0.5);
  ASSERT_TRUE(observer.waitFor(pressed));
  const auto events = observer.events();
  const auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == ButtonPress; });
  EXPECT_EQ(std::make_pair(press->x, press->y), std::make_pair(512, 384));
}

}  // namespace
}  // namespace kv::machine
