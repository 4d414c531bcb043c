#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/machine/window_corral.h"
#include "testing/temp_dir.h"
#include "app/machine/window_corral_x11.h"
#include "app/machine/x11_monitors.h"
#include "testing/wait_until.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

extern char** environ;

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

using test_support::createAppWindow;
using test_support::TempDir;

// openbox on the test's display, with a home of its own; killed at the end.
class Openbox {
 public:
  Openbox(const std::string& display, const std::filesystem::path& home) {
    const std::string display_var = "DISPLAY=" + display;
    const std::string home_var = "HOME=" + home.string();
    const std::string config_var = "XDG_CONFIG_HOME=" + (home / "config").string();
    const std::string cache_var = "XDG_CACHE_HOME=" + (home / "cache").string();
    std::vector<char*> env{const_cast<char*>(display_var.c_str()), const_cast<char*>(home_var.c_str()),
                           const_cast<char*>(config_var.c_str()), const_cast<char*>(cache_var.c_str()), nullptr};
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openbox", &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Openbox() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

using test_support::waitUntil;

bool wmRunning(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const bool ok = readX11Property32(d, DefaultRootWindow(d), check, XA_WINDOW, 1).size() == 1;
  // Managing only once it redirects the root's children.
  XWindowAttributes attributes{};
  XGetWindowAttributes(d, DefaultRootWindow(d), &attributes);
  return ok && (attributes.all_event_masks & SubstructureRedirectMask) != 0;
}

void expectFrame(const CorralRect& actual, const CorralRect& expected, const char* what) {
  EXPECT_EQ(actual.x, expected.x) << what;
  EXPECT_EQ(actual.y, expected.y) << what;
  EXPECT_EQ(actual.width, expected.width) << what;
  EXPECT_EQ(actual.height, expected.height) << what;
}

std::optional<CorralRect> frameOf(CorralWindowSystem& system, Window w) {
  for (const MovableWindow& m : system.movableWindows()) {
    if (m.id == w) return m.frame;
  }
  return std::nullopt;
}

class WindowCorralX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server = XvfbServer::start();
    client = std::make_unique<X11TestClient>(server->displayName());
    if (GetParam()) {
      openbox = std::make_unique<Openbox>(server->displayName(), dir.path());
      ASSERT_TRUE(openbox->started());
      ASSERT_TRUE(waitUntil([&] { return wmRunning(client->display()); }));
    }
    system = CorralWindowSystemX11::open(server->displayName());
    ASSERT_TRUE(system);
  }
  void TearDown() override {
    system.reset();
    openbox.reset();
    client.reset();
    server.reset();
  }

  // Creates the window and waits until the desktop lists it. A window manager still starting
  // up may drop a map request; mapping again then helps.
  Window add(int x, int y, int w, int h, long pid, const char* cls, const std::string& title) {
    const Window window = createAppWindow(client->display(), x, y, w, h, pid, cls, title);
    int tries = 0;
    EXPECT_TRUE(waitUntil([&] {
      if (frameOf(*system, window)) return true;
      if (++tries % 50 == 0) {
        XUnmapWindow(client->display(), window);
        XMapWindow(client->display(), window);
        XSync(client->display(), False);
      }
      return false;
    }));
    return window;
  }

  TempDir dir;
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<X11TestClient> client;
  std::unique_ptr<Openbox> openbox;
  std::unique_ptr<CorralWindowSystemX11> system;
};

TEST_P(WindowCorralX11Test, ListsOtherApplicationsWindows) {
  const Window own = createAppWindow(client->display(), 500, 120, 300, 200, getpid(), "Ours", "own");
  const Window a = add(100, 120, 300, 200, 4242, "Org.Example", "Ünïcode title");
  const auto list = system->movableWindows();
  bool found = false;
  for (const MovableWindow& m : list) {
    EXPECT_NE(m.id, own);
    if (m.id != a) continue;
    found = true;
    EXPECT_EQ(m.pid, 4242);
    EXPECT_EQ(m.bundle_id, std::optional<std::string>("Org.Example"));
    EXPECT_EQ(m.title, "Ünïcode title");
    EXPECT_EQ(m.frame.width, 300);
    EXPECT_EQ(m.frame.height, 200);
  }
  EXPECT_TRUE(found);
}

TEST_P(WindowCorralX11Test, CorralsAndRestoresExactly) {
  const CorralRect target{1000, 25, 900, 1000};
  const Window inside = add(1200, 300, 300, 200, 4242, "App", "inside");
  const Window left = add(20, 100, 400, 300, 4242, "App", "left");
  const Window wide = add(300, 400, 1500, 500, 4343, "Other", "wide");
  const auto inside_before = *frameOf(*system, inside);
  const auto left_before = *frameOf(*system, left);
  const auto wide_before = *frameOf(*system, wide);

  WindowCorral corral(*system, dir.path() / "window-placements.json");
  double offset = 0;
  corral.corral(target, offset);
  expectFrame(*frameOf(*system, inside), inside_before, "inside");
  // Cascaded 0 and 28 below the top, in the desktop's enumeration order.
  const auto left_now = *frameOf(*system, left);
  const auto wide_now = *frameOf(*system, wide);
  const bool left_first = left_now.y < wide_now.y;
  expectFrame(left_now, {1250, left_first ? 25.0 : 53.0, 400, 300}, "left");
  expectFrame(wide_now, {1000, left_first ? 53.0 : 25.0, 900, 500}, "wide");
  EXPECT_EQ(corral.placements().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "window-placements.json"));

  for (int round = 0; round < 2; ++round) {  // no drift from one round to the next
    corral.restorePlacements();
    expectFrame(*frameOf(*system, left), left_before, "left restored");
    expectFrame(*frameOf(*system, wide), wide_before, "wide restored");
    offset = 0;
    corral.corral(target, offset);
  }
  corral.restorePlacements();
  corral.discardPlacements();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "window-placements.json"));
}

TEST_P(WindowCorralX11Test, StartUpRecoveryFromAFile) {
  const Window first = add(1200, 100, 300, 200, 4242, "App", "Doc");
  const Window second = add(1200, 400, 300, 200, 4242, "App", "Unnamed");
  const auto file = dir.path() / "window-placements.json";
  std::ofstream(file) << R"([{"pid":4242,"bundle_id":"App","title":"","x":60,"y":70,"width":310,"height":210},)"
                         R"({"pid":4242,"bundle_id":"App","title":"Doc","x":500,"y":600,"width":320,"height":220}])";
  WindowCorral corral(*system, file);
  corral.restoreSavedPlacements();
  expectFrame(*frameOf(*system, first), {500, 600, 320, 220}, "titled");
  expectFrame(*frameOf(*system, second), {60, 70, 310, 210}, "by order");
  EXPECT_FALSE(std::filesystem::exists(file));
}

INSTANTIATE_TEST_SUITE_P(WindowManager, WindowCorralX11Test, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Openbox" : "NoWindowManager"; });

}  // namespace
}  // namespace kv::machine
