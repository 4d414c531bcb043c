// The host program and the viewer program on a private Xvfb screen, for the viewer's display
// requests: its own virtual display beside the main screen and as the only screen (covering
// window, local input taken, another application's window moved onto it and back), the main
// display's modes, the hold after the viewer leaves, the desktop session being locked, and
// SIGTERM while the virtual display is the only screen, and a host killed outright while the
// viewer's display is in use, put right by its next start. Everything talks over loopback.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/tests/host_crash_reporting.h"
#include "app/shell/tests/host_process.h"
#include "platform/encoding.h"
#include "testing/output_lines.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"
#include "transport/peer/media/media_session_gst.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

namespace kv::shell::testing {
namespace {

using test_support::spinUntil;
using test_support::X11TestClient;
using test_support::XvfbServer;

// The main display; the canvas leaves room beside it for two phones' virtual displays (700 x
// 1518 points at two pixels a point).
constexpr int kMainWidth = 1280, kMainHeight = 720;
constexpr int kCanvasWidth = 4096, kCanvasHeight = 3040;
// Where the other application's window sits on the main display.
constexpr int kAppX = 200, kAppY = 150;

std::string run(const std::string& display, const QString& program, const QStringList& arguments) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DISPLAY", QString::fromStdString(display));
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  process.waitForFinished(10'000);
  return process.readAllStandardOutput().toStdString();
}

class HostDisplayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer::GstMediaEngine::isAvailable()) GTEST_SKIP() << "GStreamer WebRTC elements are not installed";
    work_dir_ = std::make_unique<test_support::TempDir>();
    work_ = work_dir_->path();
    // A black root, and the screen's pixels in a file, where the drawn pointer shows.
    xvfb_ = XvfbServer::start({kCanvasWidth, kCanvasHeight, {"-br", "-fbdir", work_.string()}});
    client_ = std::make_unique<X11TestClient>(xvfb_->displayName());
    // The main display shows 1280x720 and offers two more modes; the canvas shrinks to it.
    Display* d = client_->display();
    main_mode_ = client_->addMode("1280x720", kMainWidth, kMainHeight, 60);
    other_modes_ = {client_->addMode("1024x768", 1024, 768, 60), client_->addMode("1152x648", 1152, 648, 60)};
    XRRScreenResources* resources = XRRGetScreenResources(d, client_->root());
    ASSERT_TRUE(resources && resources->ncrtc > 0 && resources->noutput > 0);
    RROutput output = resources->outputs[0];
    ASSERT_EQ(XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, main_mode_, RR_Rotate_0,
                               &output, 1),
              RRSetConfigSuccess);
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(d, client_->root(), kMainWidth, kMainHeight, 339, 190);
    client_->sync();
    ASSERT_EQ(client_->screenSize(), std::make_pair(kMainWidth, kMainHeight));
    // The server draws no pointer over a window that names no cursor: the root names one.
    XDefineCursor(d, client_->root(), XCreateFontCursor(d, XC_left_ptr));
    app_window_ = test_support::createAppWindow(d, kAppX, kAppY, 400, 300, getpid(), "Notes", "Shopping list");
  }

  void TearDown() override {
    viewer_.reset();
    host_.reset();
    logind_.reset();
    bus_.reset();
    work_dir_.reset();
  }

  // A private bus with a stand-in login manager that knows the session "c7".
  void startLogind() {
    const std::string address = "unix:path=" + (work_ / "system_bus").string();
    bus_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(bus_->start("dbus-daemon",
                                        {"--session", "--nofork", "--print-address",
                                         QString::fromStdString("--address=" + address)},
                                        QProcessEnvironment::systemEnvironment()));
    ASSERT_TRUE(spinUntil([&] { return bus_->count() > 0; }, 10));
    bus_address_ = address;
    logind_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(logind_->start(KV_SYSTEM_PYTHON3,
                                           {KV_STANDIN_LOGIND, QString::fromStdString(address), "c7"},
                                           QProcessEnvironment::systemEnvironment()));
    ASSERT_TRUE(spinUntil([&] { return logind_->line("ready").has_value(); }, 10)) << logind_->all();
  }

  // The program's folders under `root` (config, data, runtime).
  QProcessEnvironment hostEnvironment() { return hostEnvironment(work_); }
  QProcessEnvironment hostEnvironment(const std::filesystem::path& root) {
    QProcessEnvironment environment = hostProcessEnvironment(xvfb_->displayName(), root);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // Only the stand-in's bus, never the machine's own.
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS",
                       QString::fromStdString(bus_address_.empty() ? "unix:path=" + (work_ / "no_bus").string()
                                                                   : bus_address_));
    environment.insert("XDG_SESSION_ID", "c7");
    return environment;
  }

  void startHost() { startHost(host_, work_); }
  void startHost(std::unique_ptr<LineProcess>& host, const std::filesystem::path& root) {
    host = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(host->start(KV_HOST_BINARY, {"--headless"}, hostEnvironment(root)));
    ASSERT_TRUE(spinUntil([&] { return host->line("invitation: ").has_value(); }, 30)) << host->all();
  }

  // The viewer pairs (the host approves it) and receives the main display and its state.
  void connectViewer() { connectViewer(*host_, viewer_, work_); }
  void connectViewer(LineProcess& host, std::unique_ptr<LineProcess>& viewer, const std::filesystem::path& root) {
    viewer = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(startViewerOnInvitation(*viewer, KV_VIEWER_BINARY, *host.line("invitation: "),
                                                    {"--data-dir", QString::fromStdString((root / "viewer").string()),
                                                     "--script", "-", "--timeout", "170", "--name", "Pocket Viewer"}));
    ASSERT_TRUE(spinUntil([&] { return host.line("pairing request: ").has_value(); }, 30)) << host.all();
    host.tell("approve");
    ASSERT_TRUE(spinUntil([&] {
      return viewer->line("frame: 1280x720") && viewer->line("display: ") && viewer->line("input: lease");
    }, 60)) << "viewer:\n" << viewer->all() << "host:\n" << host.all();
    EXPECT_NE(viewer->line("display: ")->find(" supports_dynamic=yes "), std::string::npos) << viewer->all();
    // The viewer draws its own pointer, so once it takes display control the host captures again
    // without the pointer, and it ignores display requests until that restart is over. Wait for
    // the restart's display state (a first capture already made without the pointer has none).
    spinUntil([&] {
      const std::string text = viewer->all();
      const auto restarted = text.find(" revision 2\n");
      return restarted != std::string::npos && text.find("\n  display: ", restarted) != std::string::npos;
    }, 10);
  }

  // Asks for the phone's display as the only screen; the other window is moved onto it.
  void makeOnlyThisScreen() {
    const std::size_t from = viewer_->count();
    viewer_->tell("display set_dynamic 393 852 standard only_this");
    ASSERT_TRUE(displayStateSays(" dynamic=700x1518:standard:only_this", from)) << lines();
    ASSERT_TRUE(spinUntil([&] { return appWindowOrigin().first >= kMainWidth; }, 10)) << lines();
  }

  // Waits for a display state that contains `part`, sent after line `from` of the viewer.
  bool displayStateSays(const std::string& part, std::size_t from, double seconds = 30) {
    return displayStateSays(*viewer_, part, from, seconds);
  }
  static bool displayStateSays(const LineProcess& viewer, const std::string& part, std::size_t from,
                               double seconds = 30) {
    return spinUntil([&] {
      for (std::size_t i = from; i < viewer.count(); ++i) {
        const auto l = viewer.line("display: ", i);
        if (!l) return false;
        if (l->find(part) != std::string::npos) return true;
        while (i + 1 < viewer.count() && viewer.line("display: ", i + 1) == l) ++i;
      }
      return false;
    }, seconds);
  }

  // The monitors of the server whose names say they are the program's, by name.
  struct Region {
    int x, y, width, height;
  };
  std::map<std::string, Region> ownMonitors() {
    Display* d = client_->display();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, client_->root(), True, &count);
    std::map<std::string, Region> result;
    for (int i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, monitors[i].name);
      if (name && std::string(name).find("Kestrelvane") != std::string::npos) {
        result[name] = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
      }
      if (name) XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return result;
  }

  bool monitorListed() {
    return run(xvfb_->displayName(), "xrandr", {"--listmonitors"}).find("Kestrelvane") != std::string::npos;
  }

  std::pair<int, int> appWindowOrigin() {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(client_->display(), app_window_, client_->root(), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // A viewable override-redirect window over the whole main display (the covering window). A
  // window may go between the listing and the look at it: its error is not the test's end.
  bool mainDisplayCovered() {
    Display* d = client_->display();
    XSync(d, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool covered = false;
    if (!XQueryTree(d, client_->root(), &root, &parent, &children, &count)) count = 0;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      covered |= a.override_redirect && a.map_state == IsViewable && a.x == 0 && a.y == 0 && a.width == kMainWidth &&
                 a.height == kMainHeight;
    }
    if (children) XFree(children);
    XSync(d, False);
    XSetErrorHandler(previous);
    return covered;
  }

  // Whether the server's keyboard is held by a device grab of another client.
  bool keyboardTaken() {
    Display* d = client_->display();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    int keyboard = -1;
    for (int i = 0; i < count; ++i) {
      if (std::string(devices[i].name) == "Xvfb keyboard") keyboard = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    if (keyboard < 0) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{keyboard, sizeof bits, bits};
    const Status status = XIGrabDevice(d, keyboard, client_->root(), CurrentTime, 0, XIGrabModeAsync,
                                       XIGrabModeAsync, False, &mask);
    if (status == Success) XIUngrabDevice(d, keyboard, CurrentTime);
    client_->sync();
    return status == AlreadyGrabbed;
  }

  // The pixels that are not black in the 40x40 square at the main display's top-left corner,
  // where the pointer is put: black root and covering window, so only a drawn pointer counts.
  int pointerPixels() {
    XWarpPointer(client_->display(), 0, client_->root(), 0, 0, 0, 0, 10, 10);
    client_->sync();
    std::ifstream file(work_ / "Xvfb_screen0", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The XWD header: big-endian 32-bit fields.
    const auto field = [&](int index) -> std::uint32_t {
      const unsigned char* p = bytes.data() + 4 * index;
      return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    if (bytes.size() < 100 || field(11) != 32) return -1;
    const std::size_t start = field(0) + field(19) * 12, stride = field(12);
    int count = 0;
    for (std::size_t y = 0; y < 40; ++y) {
      for (std::size_t x = 0; x < 40; ++x) {
        const std::size_t at = start + y * stride + x * 4;
        if (at + 3 >= bytes.size()) return -1;
        count += (bytes[at] | bytes[at + 1] | bytes[at + 2]) != 0;
      }
    }
    return count;
  }

  unsigned long crtcMode() {
    Display* d = client_->display();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, client_->root());
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, resources->crtcs[0]);
    const unsigned long mode = crtc->mode;
    XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    return mode;
  }

  // The number after `key=` in a display-state line.
  static std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  }

  std::string lines() { return "viewer:\n" + viewer_->all() + "host:\n" + host_->all(); }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<X11TestClient> client_;
  unsigned long main_mode_ = 0;
  std::vector<unsigned long> other_modes_;
  Window app_window_ = 0;
  std::unique_ptr<test_support::TempDir> work_dir_;
  std::filesystem::path work_;
  std::unique_ptr<LineProcess> bus_;
  std::unique_ptr<LineProcess> logind_;
  std::string bus_address_;
  std::unique_ptr<LineProcess> host_;
  std::unique_ptr<LineProcess> viewer_;
};

TEST_F(HostDisplayEndToEnd, TheViewersOwnDisplayBesideTheScreenThenAsTheOnlyScreenThenEnded) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());

  // Beside the main display: a monitor of our own, streamed at its size, portrait like the phone.
  std::size_t from = viewer_->count();
  viewer_->tell("display set_dynamic 393 852 standard beside_mac");
  ASSERT_TRUE(displayStateSays(" dynamic=700x1518:standard:beside_mac", from)) << lines();
  EXPECT_TRUE(monitorListed());
  ASSERT_TRUE(spinUntil([&] {
    const auto geometry = viewer_->lastLine("geometry: ");
    const auto frame = viewer_->lastLine("frame: ");
    return geometry && frame && geometry->substr(10, geometry->find(' ', 10) - 10) == frame->substr(7);
  }, 30)) << lines();
  const std::string size = viewer_->lastLine("frame: ")->substr(7);
  const int width = std::stoi(size), height = std::stoi(size.substr(size.find('x') + 1));
  EXPECT_NEAR(static_cast<double>(width) / height, 700.0 / 1518.0, 0.01) << size;
  // Offered and shared in points, two pixels to a point; the stream scale applies to points.
  EXPECT_EQ(viewer_->lastLine("points: "), "points: " + std::to_string(kMainWidth) + ",0 700x1518 scale 2") << lines();
  EXPECT_NE(viewer_->lastLine("displays: ")->find(":700x1518"), std::string::npos) << lines();
  viewer_->tell("display set_stream_scale standard");
  EXPECT_TRUE(spinUntil([&] { return viewer_->lastLine("frame: ") == "frame: 700x1518"; }, 30)) << lines();
  EXPECT_FALSE(mainDisplayCovered());
  EXPECT_EQ(appWindowOrigin(), std::make_pair(kAppX, kAppY));
  EXPECT_GT(pointerPixels(), 0);

  // The only screen: the main display covered, local input taken, the window moved onto it.
  from = viewer_->count();
  viewer_->tell("display set_dynamic 393 852 standard only_this");
  ASSERT_TRUE(displayStateSays(" dynamic=700x1518:standard:only_this", from)) << lines();
  EXPECT_TRUE(mainDisplayCovered());
  EXPECT_TRUE(keyboardTaken());
  EXPECT_TRUE(spinUntil([&] { return pointerPixels() == 0; }, 10));  // hidden
  const double moved_by = test_support::monotonicSeconds() + 2.5;  // within one corral round
  ASSERT_TRUE(spinUntil([&] { return appWindowOrigin().first >= kMainWidth; }, 10)) << lines();
  EXPECT_LT(test_support::monotonicSeconds(), moved_by);

  // Ended: the window goes back, the monitor goes, the main display is shared again.
  from = viewer_->count();
  viewer_->tell("display end_dynamic");
  ASSERT_TRUE(displayStateSays(" dynamic=none", from)) << lines();
  ASSERT_TRUE(spinUntil([&] { return appWindowOrigin() == std::make_pair(kAppX, kAppY); }, 10));
  ASSERT_TRUE(spinUntil([&] { return !monitorListed(); }, 10));
  ASSERT_TRUE(spinUntil([&] { return viewer_->lastLine("frame: ") == "frame: 1280x720"; }, 30)) << lines();
  EXPECT_TRUE(spinUntil([&] { return !mainDisplayCovered() && !keyboardTaken(); }, 10));
  EXPECT_TRUE(spinUntil([&] { return pointerPixels() > 0; }, 10));  // shown again
}

// The headless program sends the shared display's desktop picture, as the window program does.
TEST_F(HostDisplayEndToEnd, TheHeadlessHostSendsTheDesktopPicture) {
  client_->publishWallpaper(kMainWidth, kMainHeight, [](int x, int) { return static_cast<std::uint32_t>(x & 0xff) << 8; });
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  EXPECT_TRUE(spinUntil([&] { return viewer_->line("wallpaper: ").has_value(); }, 10)) << lines();
}

TEST_F(HostDisplayEndToEnd, ModesOfTheMainDisplaySwitchAndTheOriginalComesBack) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  const std::string first = *viewer_->line("display: ");
  EXPECT_EQ(field(first, "modes"), "4") << first;  // the server's own mode of the canvas size too
  EXPECT_EQ(field(first, "current_mode"), std::to_string(main_mode_));

  std::size_t from = viewer_->count();
  viewer_->tell("display set_mode " + std::to_string(other_modes_[0]));
  ASSERT_TRUE(displayStateSays(" current_mode=" + std::to_string(other_modes_[0]) + " ", from)) << lines();
  EXPECT_EQ(crtcMode(), other_modes_[0]);
  EXPECT_NE(viewer_->lastLine("display: ")->find(" original_mode=" + std::to_string(main_mode_) + " "),
            std::string::npos);
  ASSERT_TRUE(spinUntil([&] { return viewer_->lastLine("frame: ") == "frame: 1024x768"; }, 30)) << lines();

  // A wide, short screen fits the 16:9 mode of 1152x648 best.
  from = viewer_->count();
  viewer_->tell("display match_viewer 650 300");
  ASSERT_TRUE(displayStateSays(" current_mode=" + std::to_string(other_modes_[1]) + " ", from)) << lines();
  EXPECT_EQ(crtcMode(), other_modes_[1]);

  from = viewer_->count();
  viewer_->tell("display restore");
  ASSERT_TRUE(displayStateSays(" current_mode=" + std::to_string(main_mode_) + " ", from)) << lines();
  EXPECT_EQ(crtcMode(), main_mode_);
  ASSERT_TRUE(spinUntil([&] { return viewer_->lastLine("frame: ") == "frame: 1280x720"; }, 30)) << lines();
}

TEST_F(HostDisplayEndToEnd, AViewerThatLeavesWithAHoldKeepsItsDisplayUntilTheHoldPasses) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  ASSERT_NO_FATAL_FAILURE(makeOnlyThisScreen());
  viewer_->tell("display hold_dynamic 6");
  viewer_->tell("sleep 1");  // the request reaches the host before the connection closes
  viewer_->tell("quit");
  ASSERT_TRUE(spinUntil([&] { return viewer_->process().state() == QProcess::NotRunning; }, 30));
  const double left = test_support::monotonicSeconds();
  // Held: the display stays, the window comes back to the main display for the person there.
  ASSERT_TRUE(spinUntil([&] { return appWindowOrigin() == std::make_pair(kAppX, kAppY); }, 10));
  EXPECT_TRUE(monitorListed());
  // The covering window stays, with the pointer shown, for the person there to end the hold.
  EXPECT_TRUE(mainDisplayCovered());
  EXPECT_TRUE(spinUntil([&] { return pointerPixels() > 0; }, 10));
  // Then the hold passes and the display goes.
  ASSERT_TRUE(spinUntil([&] { return !monitorListed(); }, 20)) << host_->all();
  EXPECT_GT(test_support::monotonicSeconds() - left, 3.0);
  EXPECT_EQ(appWindowOrigin(), std::make_pair(kAppX, kAppY));
  EXPECT_TRUE(spinUntil([&] { return !mainDisplayCovered(); }, 10));
}

TEST_F(HostDisplayEndToEnd, LockingTheDesktopSessionStopsSharing) {
  ASSERT_NO_FATAL_FAILURE(startLogind());
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  logind_->tell("lock");
  ASSERT_TRUE(spinUntil([&] {
    return host_->line("status: Mac session became inactive. Sharing stopped.").has_value();
  }, 20)) << host_->all();
  test_support::spinBriefly();
  EXPECT_EQ(host_->lastLine("status: "), "status: Mac session became inactive. Sharing stopped.");
  // Idle: a new invitation starts hosting again.
  host_->tell("invite");
  EXPECT_TRUE(spinUntil([&] { return host_->lastLine("status: ") == "status: Ready to pair"; }, 20)) << host_->all();
}

TEST_F(HostDisplayEndToEnd, SigtermDuringOnlyThisScreenPutsEverythingBackAndExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  ASSERT_NO_FATAL_FAILURE(makeOnlyThisScreen());
  ASSERT_TRUE(keyboardTaken());
  ASSERT_TRUE(spinUntil([&] { return pointerPixels() == 0; }, 10));

  ::kill(static_cast<pid_t>(host_->process().processId()), SIGTERM);
  ASSERT_TRUE(spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, 30)) << host_->all();
  EXPECT_EQ(host_->process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host_->process().exitCode(), 0);
  EXPECT_EQ(appWindowOrigin(), std::make_pair(kAppX, kAppY));
  EXPECT_FALSE(monitorListed());
  EXPECT_FALSE(keyboardTaken());
  EXPECT_EQ(run(xvfb_->displayName(), "xinput", {"list"}).find("floating"), std::string::npos);
  EXPECT_FALSE(mainDisplayCovered());
  EXPECT_GT(pointerPixels(), 0);
}

// A second start of the program on the same data folder and display (an autostart and a click)
// while the first host serves the viewer's own display: the second ends at once, saying why,
// and the first one's display, canvas, journal and session stay as they were.
TEST_F(HostDisplayEndToEnd, ASecondStartOnTheSameDataFolderLeavesTheRunningHostsDisplayAlone) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  const std::size_t from = viewer_->count();
  viewer_->tell("display set_dynamic 393 852 standard beside_mac");
  ASSERT_TRUE(displayStateSays(" dynamic=700x1518:standard:beside_mac", from)) << lines();
  ASSERT_TRUE(monitorListed());
  const auto canvas = client_->screenSize();
  const std::filesystem::path journal = work_ / "data" / "virtual-display.json";
  ASSERT_TRUE(std::filesystem::is_regular_file(journal));

  QProcess second;
  second.setProcessEnvironment(hostEnvironment());
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(KV_HOST_BINARY, {"--headless"});
  ASSERT_TRUE(second.waitForStarted(10'000));
  std::string said;
  const bool ended = spinUntil([&] {
    said += second.readAll().toStdString();
    return second.state() == QProcess::NotRunning || said.find("invitation: ") != std::string::npos;
  }, 30);
  said += second.readAll().toStdString();
  test_support::spinUntil([] { return false; }, 2);  // what a second start would do, done
  if (second.state() != QProcess::NotRunning) {
    second.kill();
    second.waitForFinished(5000);
  }
  EXPECT_TRUE(ended) << said;
  EXPECT_EQ(second.exitCode(), 1) << said;
  EXPECT_NE(said.find("Kestrelvane is already running with the data folder"), std::string::npos) << said;
  EXPECT_NE(said.find("(process " + std::to_string(host_->process().processId()) + ")"), std::string::npos) << said;

  EXPECT_TRUE(monitorListed());
  EXPECT_EQ(client_->screenSize(), canvas);
  EXPECT_TRUE(std::filesystem::is_regular_file(journal));
  EXPECT_EQ(host_->process().state(), QProcess::Running);
  EXPECT_FALSE(host_->line("status: Display layout changed").has_value()) << host_->all();
  EXPECT_NE(viewer_->lastLine("display: ")->find(" dynamic=700x1518:standard:beside_mac"), std::string::npos) << lines();

  // The first one still serves the viewer's display, and still ends it when asked.
  const std::size_t ending = viewer_->count();
  viewer_->tell("display end_dynamic");
  ASSERT_TRUE(displayStateSays(" dynamic=none", ending)) << lines();
  EXPECT_TRUE(spinUntil([&] { return !monitorListed(); }, 10));
}

// Two starts at once on one data folder (an autostart and a click): one hosts, the other ends
// at once saying why; the settings file stays a valid one and the running host shares as usual.
TEST_F(HostDisplayEndToEnd, OfTwoStartsTogetherOneHostsAndTheOtherEnds) {
  QProcess starts[2];
  std::string said[2];
  for (QProcess& start : starts) {
    start.setProcessEnvironment(hostEnvironment());
    start.setProcessChannelMode(QProcess::MergedChannels);
  }
  for (QProcess& start : starts) start.start(KV_HOST_BINARY, {"--headless"});
  const auto collect = [&] {
    for (int i = 0; i < 2; ++i) said[i] += starts[i].readAll().toStdString();
  };
  const auto hosting = [&](int i) { return said[i].find("invitation: ") != std::string::npos; };
  const auto ended = [&](int i) { return starts[i].state() == QProcess::NotRunning; };
  const bool settled = spinUntil([&] {
    collect();
    return (hosting(0) && ended(1)) || (hosting(1) && ended(0));
  }, 60);
  collect();
  EXPECT_TRUE(settled) << said[0] << "\n---\n" << said[1];
  const int host = hosting(0) ? 0 : 1, other = 1 - host;
  EXPECT_EQ(starts[other].exitCode(), 1) << said[other];
  EXPECT_NE(said[other].find("Kestrelvane is already running with the data folder"), std::string::npos) << said[other];
  const std::filesystem::path settings = work_ / "config" / "defaults.json";
  if (std::filesystem::exists(settings)) {
    std::ifstream in(settings);
    EXPECT_FALSE(nlohmann::json::parse(in, nullptr, false).is_discarded());
  }
  ::kill(static_cast<pid_t>(starts[host].processId()), SIGTERM);
  EXPECT_TRUE(spinUntil([&] { return ended(host); }, 30));
  EXPECT_EQ(starts[host].exitCode(), 0) << said[host];
  for (QProcess& start : starts) {
    if (start.state() != QProcess::NotRunning) start.kill();
    start.waitForFinished(5000);
  }
}

// A window manager's windows, and a host killed outright (SIGKILL) while the viewer's own display
// is in use, beside the screen and as the only one: the X server keeps the virtual display, its
// listed name, the grown canvas and the moved windows, and the next start puts them all back.
TEST_F(HostDisplayEndToEnd, AHostKilledDuringTheViewersOwnDisplayIsPutRightByTheNextStart) {
  QProcessEnvironment wm_environment = QProcessEnvironment::systemEnvironment();
  wm_environment.insert("DISPLAY", QString::fromStdString(xvfb_->displayName()));
  LineProcess wm;
  ASSERT_NO_FATAL_FAILURE(wm.start("openbox", {"--sm-disable"}, wm_environment));
  Display* d = client_->display();
  const Window clock = test_support::createAppWindow(d, 760, 380, 300, 200, getpid(), "Clock", "Clock");
  // Both windows framed by the window manager, where it put them.
  const auto framed = [&](Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(d, w, &root, &parent, &children, &count);
    if (children) XFree(children);
    return parent != root;
  };
  ASSERT_TRUE(spinUntil([&] { return framed(app_window_) && framed(clock); }, 10));
  spinUntil([] { return false; }, 0.5);
  const auto originOf = [&](Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, client_->root(), 0, 0, &x, &y, &child);
    return std::make_pair(x, y);
  };
  const auto notes_at = originOf(app_window_), clock_at = originOf(clock);
  const auto listedName = [&] {
    return run(xvfb_->displayName(), "xprop", {"-root", "_KESTRELVANE_VIRTUAL_DISPLAYS"}).find("not found") ==
           std::string::npos;
  };

  for (const char* screens : {"beside_mac", "only_this"}) {
    SCOPED_TRACE(screens);
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(connectViewer());
    const std::size_t from = viewer_->count();
    viewer_->tell(std::string("display set_dynamic 393 852 standard ") + screens);
    ASSERT_TRUE(displayStateSays(std::string(" dynamic=700x1518:standard:") + screens, from)) << lines();
    if (std::string(screens) == "only_this") {
      ASSERT_TRUE(spinUntil([&] { return originOf(app_window_).first >= kMainWidth && originOf(clock).first >= kMainWidth; },
                            10)) << lines();
    }
    ASSERT_TRUE(monitorListed());

    ::kill(static_cast<pid_t>(host_->process().processId()), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, 10));
    viewer_.reset();
    // The server keeps what the killed host changed.
    EXPECT_TRUE(monitorListed());
    EXPECT_TRUE(listedName());
    EXPECT_NE(client_->screenSize(), std::make_pair(kMainWidth, kMainHeight));

    ASSERT_NO_FATAL_FAILURE(startHost());
    EXPECT_TRUE(spinUntil([&] {
      return !monitorListed() && !listedName() && client_->screenSize() == std::make_pair(kMainWidth, kMainHeight) &&
             originOf(app_window_) == notes_at && originOf(clock) == clock_at;
    }, 15)) << "monitor listed: " << monitorListed() << ", name listed: " << listedName() << ", screen "
            << client_->screenSize().first << "x" << client_->screenSize().second << ", Notes at "
            << originOf(app_window_).first << "," << originOf(app_window_).second << ", Clock at " << originOf(clock).first
            << "," << originOf(clock).second << "\n" << host_->all();
    EXPECT_FALSE(keyboardTaken());
    EXPECT_FALSE(mainDisplayCovered());
    host_.reset();
  }
}

// Two hosts of two data folders on one X display, each serving its viewer's own display beside
// the screen: each display is its host's own, apart from the other's. A viewer that ends its
// display, and a host killed while serving one and started again, take nothing from the other
// host's display or session.
TEST_F(HostDisplayEndToEnd, TwoHostsOfTwoDataFoldersEachKeepTheirOwnViewersDisplay) {
  const std::filesystem::path second_root = work_ / "second";
  std::unique_ptr<LineProcess> second_host, second_viewer;
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  ASSERT_NO_FATAL_FAILURE(startHost(second_host, second_root));
  ASSERT_NO_FATAL_FAILURE(connectViewer(*second_host, second_viewer, second_root));
  const auto both = [&] { return lines() + "second viewer:\n" + second_viewer->all() + "second host:\n" + second_host->all(); };
  const std::string beside = "display set_dynamic 393 852 standard beside_mac";
  const std::string in_use = " dynamic=700x1518:standard:beside_mac";

  std::size_t from = viewer_->count();
  viewer_->tell(beside);
  ASSERT_TRUE(displayStateSays(in_use, from)) << both();
  const auto first_monitors = ownMonitors();
  ASSERT_EQ(first_monitors.size(), 1u);
  const std::string first_name = first_monitors.begin()->first;
  from = second_viewer->count();
  second_viewer->tell(beside);
  ASSERT_TRUE(displayStateSays(*second_viewer, in_use, from)) << both();

  // Two displays of their own, side by side, each streamed to its viewer.
  auto monitors = ownMonitors();
  ASSERT_EQ(monitors.size(), 2u) << both();
  ASSERT_TRUE(monitors.count(first_name));
  const Region first = monitors[first_name];
  monitors.erase(first_name);
  const std::string second_name = monitors.begin()->first;
  const Region second = monitors.begin()->second;
  EXPECT_EQ(first.x, kMainWidth);
  EXPECT_TRUE(first.x + first.width <= second.x || second.x + second.width <= first.x)
      << first.x << "+" << first.width << " and " << second.x << "+" << second.width;
  ASSERT_TRUE(spinUntil([&] {
    return viewer_->lastLine("points: ") == "points: " + std::to_string(first.x) + ",0 700x1518 scale 2" &&
           second_viewer->lastLine("points: ") == "points: " + std::to_string(second.x) + ",0 700x1518 scale 2";
  }, 30)) << both();

  // The second host's display and session outlive what happens to the first one's.
  const auto secondUntouched = [&] {
    return ownMonitors().count(second_name) == 1 && client_->screenSize().first >= second.x + second.width &&
           !second_host->line("status: Display layout changed").has_value() &&
           !second_viewer->line("disconnected").has_value() &&
           second_viewer->lastLine("display: ")->find(in_use) != std::string::npos;
  };
  // The watchdog looks at the shared display once a second.
  const auto staysUntouched = [&] { return !spinUntil([&] { return !secondUntouched(); }, 3); };

  // The first viewer ends its display.
  from = viewer_->count();
  viewer_->tell("display end_dynamic");
  ASSERT_TRUE(displayStateSays(" dynamic=none", from)) << both();
  EXPECT_TRUE(spinUntil([&] { return ownMonitors().count(first_name) == 0; }, 10));
  EXPECT_TRUE(staysUntouched()) << both();

  // The first host, killed while serving its display again, puts back its own at the next start.
  from = viewer_->count();
  viewer_->tell(beside);
  ASSERT_TRUE(displayStateSays(in_use, from)) << both();
  ASSERT_EQ(ownMonitors().count(first_name), 1u);
  ::kill(static_cast<pid_t>(host_->process().processId()), SIGKILL);
  ASSERT_TRUE(spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, 10));
  viewer_.reset();
  ASSERT_NO_FATAL_FAILURE(startHost());
  EXPECT_TRUE(spinUntil([&] { return ownMonitors().count(first_name) == 0; }, 15)) << host_->all();
  EXPECT_TRUE(staysUntouched()) << both();

  // The second one still serves its viewer's display, and ends it when asked.
  from = second_viewer->count();
  second_viewer->tell("display end_dynamic");
  ASSERT_TRUE(displayStateSays(*second_viewer, " dynamic=none", from)) << both();
  EXPECT_TRUE(spinUntil([&] {
    return ownMonitors().empty() && client_->screenSize() == std::make_pair(kMainWidth, kMainHeight);
  }, 10)) << both();
}


// Where a person moved one of the program's top folders, with a link back at its name.
struct MovedTopFolder {
  const char* name;
  const char* place;  // below the test's folder
};

void PrintTo(const MovedTopFolder& row, std::ostream* out) { *out << row.name << " at " << row.place; }

class MovedTopFolders : public HostDisplayEndToEnd, public ::testing::WithParamInterface<MovedTopFolder> {
 protected:
  // The reporting stack on (every service on a closed port), and every folder of the user's under
  // the test's folder.
  void startHostWithReporting() {
    writeReportingOptionsFile(work_ / "resources");
    QProcessEnvironment environment = hostEnvironment();
    environment.insert("HOME", QString::fromStdString((work_ / "home").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((work_ / "cache").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((work_ / "xdg-data").string()));
    environment.insert("KV_RESOURCES_DIR", QString::fromStdString((work_ / "resources").string()));
    environment.insert("QUENDA_LOG_UPLOAD_URL", "https://127.0.0.1:9/log");
    environment.insert("QUENDA_INSTALLATIONS_URL", "https://127.0.0.1:9/installations");
    environment.insert("KV_CRASHNEST_SETTINGS_HOST", "127.0.0.1:9");
    host_ = std::make_unique<LineProcess>();
    ASSERT_NO_FATAL_FAILURE(host_->start(KV_HOST_BINARY, {"--headless"}, environment));
    // The first start builds the media framework's registry in the cache folder of its own.
    ASSERT_TRUE(spinUntil([&] { return host_->line("invitation: ").has_value(); }, 60)) << host_->all();
  }

  // The host's public key, as its invitation gives it.
  std::string invitationKey() const {
    const std::string invitation = *host_->line("invitation: ");
    const std::string field = "host_public_key=";
    const auto at = invitation.find(field);
    if (at == std::string::npos) return {};
    const auto start = at + field.size();
    return invitation.substr(start, invitation.find('&', start) - start);
  }

  void stopHost() {
    ::kill(static_cast<pid_t>(host_->process().processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return host_->process().state() == QProcess::NotRunning; }, 30)) << host_->all();
    EXPECT_EQ(host_->process().exitCode(), 0) << host_->all();
  }
};

// A top folder moved elsewhere on purpose, with a link back at its name: a start, the viewer's own
// display (its journal in the data folder), the settings and the reporting stack's writes, and a
// start again all go through the link. The host keeps its key, the link stays a link, nothing is
// set aside, and the moved folder holds what was written.
TEST_P(MovedTopFolders, AreFollowedForTheWholeRunAndTheNext) {
  const std::filesystem::path top = work_ / GetParam().place;
  const std::filesystem::path moved = work_ / "moved" / top.filename();
  std::filesystem::create_directories(moved);
  std::filesystem::create_directories(top.parent_path());
  std::filesystem::create_symlink(moved, top);

  ASSERT_NO_FATAL_FAILURE(startHostWithReporting());
  const std::string key = invitationKey();
  ASSERT_FALSE(key.empty()) << host_->all();
  ASSERT_NO_FATAL_FAILURE(connectViewer());
  std::size_t from = viewer_->count();
  viewer_->tell("display set_dynamic 393 852 standard beside_mac");
  ASSERT_TRUE(displayStateSays(" dynamic=700x1518:standard:beside_mac", from)) << lines();
  EXPECT_TRUE(std::filesystem::is_regular_file(work_ / "data" / "virtual-display.json"));
  // The reporting stack's first writes come a while after the invitation.
  EXPECT_TRUE(spinUntil([&] { return !std::filesystem::is_empty(moved); }, 40)) << lines();
  from = viewer_->count();
  viewer_->tell("display end_dynamic");
  ASSERT_TRUE(displayStateSays(" dynamic=none", from)) << lines();
  viewer_.reset();
  ASSERT_NO_FATAL_FAILURE(stopHost());

  ASSERT_NO_FATAL_FAILURE(startHostWithReporting());
  EXPECT_EQ(invitationKey(), key) << host_->all();
  ASSERT_NO_FATAL_FAILURE(stopHost());

  EXPECT_EQ(std::filesystem::symlink_status(top).type(), std::filesystem::file_type::symlink);
  std::error_code not_a_link;
  EXPECT_EQ(std::filesystem::read_symlink(top, not_a_link), moved);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top.string() + ".damaged")));
  EXPECT_EQ(host_->all().find(" is a link"), std::string::npos) << host_->all();
  EXPECT_FALSE(std::filesystem::is_empty(moved));
  const std::string name = GetParam().name;
  if (name == "data") {
    EXPECT_TRUE(std::filesystem::is_regular_file(moved / "instance.lock"));
    EXPECT_TRUE(std::filesystem::is_directory(moved / "secrets" / "protected"));
  }
  if (name == "config") {
    EXPECT_TRUE(std::filesystem::is_regular_file(moved / "defaults.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MovedTopFolders,
                         ::testing::Values(MovedTopFolder{"data", "data"}, MovedTopFolder{"config", "config"},
                                           MovedTopFolder{"crashReports", "cache/com.crashnest.data"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kv::shell::testing
