// The cursor watcher reading a real X server's pointer (Xvfb started by the test).

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would break its headers.
#include <QImage>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include "app/machine/cursor_source_x11.h"
#include "app/machine/cursor_watcher.h"
#include "app/machine/tests/sent_cursor.h"
#include "platform/manual_run_loop.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

namespace kv::machine {
namespace {

using testing::asSent;
using test_support::X11TestClient;
using test_support::XvfbServer;

// Runs the watcher against an Xvfb server at 2560×1440 through CursorSourceX11. A separate X
// client moves the pointer and sets cursors, and every report is collected in reports_.
class CursorX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2560 wide: one pixel is 0.00039 of the width, below the watcher's threshold.
    server_ = XvfbServer::start({2560, 1440, {}});
    client_ = std::make_unique<X11TestClient>(server_->displayName());
    // The test stops here if no source could be opened for the server.
    source_ = std::shared_ptr<CursorSourceX11>(CursorSourceX11::open(server_->displayName()));
    ASSERT_NE(source_, nullptr);
    watcher_ = std::make_unique<CursorWatcher>(loop_, source_);
    watcher_->bounds = {0, 0, 2560, 1440};
    watcher_->on_cursor = [this](const CursorSample& cursor) { reports_.push_back(cursor); };
    // Starts each test with the pointer at the centre, so the first report is (0.5, 0.5).
    warp(1280, 720);
  }

  void warp(int x, int y) {
    XWarpPointer(client_->display(), None, client_->root(), 0, 0, 0, 0, x, y);
    // Syncing makes the server apply the warp before the next tick reads the pointer.
    client_->sync();
  }
  void tick() { loop_.advance(CursorWatcher::kSampleInterval); }

  platform::ManualRunLoop loop_;
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<X11TestClient> client_;
  std::shared_ptr<CursorSourceX11> source_;
  std::unique_ptr<CursorWatcher> watcher_;
  std::vector<CursorSample> reports_;
};

TEST_F(CursorX11Test, TheFirstTickSendsThePointersImageAndPosition) {
  watcher_->start();
  tick();
  ASSERT_EQ(reports_.size(), 1u);
  const auto& report = reports_[0];
  EXPECT_TRUE(report.is_drawn_by_viewer);
  ASSERT_TRUE(report.image.has_value());
  EXPECT_GT(report.width, 0);
  EXPECT_GT(report.hotspot_x, 0);
  EXPECT_DOUBLE_EQ(*report.x, 0.5);
  EXPECT_DOUBLE_EQ(*report.y, 0.5);
  EXPECT_TRUE(asSent(report).isValid());
  QImage png;
  ASSERT_TRUE(png.loadFromData(report.image->data(), static_cast<int>(report.image->size()), "PNG"));
  // The PNG is drawn at twice the cursor's size in points.
  EXPECT_EQ(png.width(), static_cast<int>(report.width) * 2);
}

TEST_F(CursorX11Test, MovementBelowTheThresholdIsIgnoredAndAboveItIsSent) {
  watcher_->start();
  tick();
  warp(1281, 720);  // 0.00039 of the width
  tick();
  EXPECT_EQ(reports_.size(), 1u);
  // The threshold is measured from the last sent position, 1280, not from the ignored 1281: two
  // pixels give 2 / 2560 = 0.00078.
  warp(1282, 720);  // 0.00078 from what was sent
  tick();
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_FALSE(reports_[1].image.has_value());
  EXPECT_DOUBLE_EQ(*reports_[1].x, 1282.0 / 2560);
}

TEST_F(CursorX11Test, ANewPointerShapeIsSentWithTheSamePosition) {
  // A window under the pointer with a hand cursor of its own.
  const Window window = client_->createWindow(1000, 500, 600, 400, 0x303030);
  watcher_->start();
  tick();
  ASSERT_EQ(reports_.size(), 1u);
  const Cursor hand = XCreateFontCursor(client_->display(), XC_hand2);
  XDefineCursor(client_->display(), window, hand);
  client_->sync();
  // The pointer has not moved, so this report comes only from the cursor change.
  tick();
  ASSERT_EQ(reports_.size(), 2u);
  ASSERT_TRUE(reports_[1].image.has_value());
  EXPECT_NE(*reports_[1].image, *reports_[0].image);
  EXPECT_EQ(reports_[1].x, reports_[0].x);
  // Frees the font cursor created for this test.
  XFreeCursor(client_->display(), hand);
}

TEST_F(CursorX11Test, StopSendsExactlyOneReportThatTheViewerDrawsNothing) {
  watcher_->start();
  tick();
  reports_.clear();
  watcher_->stop();
  // A further second of ticks must add nothing after the single stop report.
  loop_.advance(1.0);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(reports_[0].is_drawn_by_viewer);
  EXPECT_FALSE(reports_[0].x.has_value());
  EXPECT_FALSE(reports_[0].image.has_value());
}

}  // namespace
}  // namespace kv::machine
