#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "app/machine/display_system_x11.h"
#include "app/machine/virtual_display_x11.h"
#include "app/machine/x11_connection.h"
#include "app/machine/x11_monitors.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

class VirtualDisplayX11Test : public ::testing::Test {
 protected:
  // A canvas for a 1024x768 main display and a 1352x878-point virtual display beside it;
  // `largest` makes room for the largest one (3200x3200 points, 6400x6400 pixels), at 8 bits
  // a pixel so that the big server starts quickly.
  void startServer(bool largest) {
    XvfbServer::Options options{1024 + 2704, 1756, {}};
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

}  // namespace
}  // namespace kv::machine
