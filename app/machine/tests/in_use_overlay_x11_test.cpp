/*
 * Tests InUseOverlay, the Qt Quick windows that cover screens, on one private Xvfb whose screen is
 * split into LEFT and RIGHT software monitors. show covers every screen not in the uncovered set,
 * keeps windows it already made, and follows screens as they come, go or change size; hide stops
 * all of this, optionally with a fade. An away hold makes the windows take clicks and shows a
 * countdown, and status fields change the text shown. processUntil pumps Qt's events because no
 * event loop runs during a case. main starts the server and the single QGuiApplication before any
 * case.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/machine/in_use_overlay.h"
#include "platform/manual_run_loop.h"
#include "testing/test_program_end.h"
#include "testing/x11_test_client.h"
#include "testing/xvfb_server.h"

#include <X11/Xlib.h>  // after Qt and GoogleTest: its macros clash with their names
#include <X11/extensions/XTest.h>

namespace kv::machine {
namespace {

using test_support::X11TestClient;
using test_support::XvfbServer;

// Set by main before any case runs; each fixture opens its client on this server.
XvfbServer* g_server = nullptr;

// Lets Qt's event loop run until `done` holds; false after ten seconds without.
template <typename Predicate>
bool processUntil(Predicate done, double timeout_seconds = 10) {
  const double deadline = test_support::monotonicSeconds() + timeout_seconds;
  for (;;) {
    // Runs events for up to 20 ms per pass, so the deadline is checked often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Outside a running event loop, windows let go with deleteLater() wait for this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) return true;
    if (test_support::monotonicSeconds() > deadline) return false;
  }
}

void processFor(double seconds) {
  // The predicate is never true, so this just pumps events for the given time.
  processUntil([] { return false; }, seconds);
}

// Returns the Qt screen with this name, or null while Qt has not reported it.
QScreen* screenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name() == name) return screen;
  }
  return nullptr;
}

class InUseOverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<X11TestClient>(g_server->displayName());
    // Two side-by-side 1920x1080 monitors fill the 3840x1080 screen that main starts, and setup
    // waits until Qt reports both.
    client->setMonitor("LEFT", 0, 0, 1920, 1080);
    client->setMonitor("RIGHT", 1920, 0, 1920, 1080);
    ASSERT_TRUE(processUntil([] { return screenNamed("LEFT") && screenNamed("RIGHT"); }));
    // The same id mapping is handed to the overlay, so the test and the overlay agree on every
    // screen's id.
    ids = InUseOverlay::x11ScreenIds(g_server->displayName());
    overlay = std::make_unique<InUseOverlay>(loop, ids);
  }
  void TearDown() override {
    // The overlay is destroyed first. Then each test monitor still present is deleted, and
    // teardown waits until Qt has dropped them, so the next case starts without them.
    overlay.reset();
    for (const char* name : {"LEFT", "RIGHT", "EXTRA"}) {
      if (screenNamed(name)) client->deleteMonitor(name);
    }
    client->sync();
    processUntil([] { return !screenNamed("LEFT") && !screenNamed("RIGHT") && !screenNamed("EXTRA"); });
    client.reset();
  }

  std::uint32_t idOf(const char* name) {
    QScreen* screen = screenNamed(name);
    EXPECT_TRUE(screen) << name;
    // Returns 0 for a screen that is missing or has no id, after recording the failed expectation.
    return screen ? ids(*screen).value_or(0) : 0;
  }
  std::vector<std::uint32_t> allIds() {
    std::vector<std::uint32_t> result;
    // value() throws when a screen has no id, which fails the case.
    for (QScreen* screen : QGuiApplication::screens()) result.push_back(ids(*screen).value());
    std::sort(result.begin(), result.end());
    return result;
  }
  QQuickItem* item(std::uint32_t id, const char* name) {
    auto* view = overlay->window(id);
    // Finds a named item in the window's QML content, or null when that display has no window.
    return view ? view->contentItem()->findChild<QQuickItem*>(name) : nullptr;
  }

  platform::ManualRunLoop loop;
  std::unique_ptr<X11TestClient> client;
  InUseOverlay::ScreenIdOf ids;
  std::unique_ptr<InUseOverlay> overlay;
};

TEST_F(InUseOverlayX11Test, CoversEveryScreenButTheUncovered) {
  const std::uint32_t right = idOf("RIGHT");
  // RIGHT is uncovered, so every other screen, the output's own monitor included, must be covered.
  overlay->show("Ana's tablet", {right}, false);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t id : allIds()) {
    if (id != right) expected.push_back(id);
  }
  ASSERT_EQ(overlay->coveredDisplays(), expected);
  EXPECT_EQ(overlay->window(right), nullptr);
  QQuickWindow* left = overlay->window(idOf("LEFT"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(processUntil([&] { return left->isExposed(); }));
  EXPECT_EQ(left->geometry(), QRect(0, 0, 1920, 1080));
  EXPECT_EQ(left->opacity(), 1.0);
  // Outside an away hold the cover lets input pass through and is kept out of the window manager's
  // hands.
  EXPECT_TRUE(left->flags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(left->flags() & Qt::BypassWindowManagerHint);
  // Left alone by window managers and above everything: override-redirect on X.
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(client->display(), static_cast<Window>(left->winId()), &attributes));
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(attributes.map_state, IsViewable);
}

TEST_F(InUseOverlayX11Test, ShowingAgainDropsNewlyUncoveredAndKeepsTheRest) {
  overlay->show("Ana", {}, false);
  const std::uint32_t left = idOf("LEFT"), right = idOf("RIGHT");
  QPointer<QQuickWindow> left_window = overlay->window(left);
  QPointer<QQuickWindow> right_window = overlay->window(right);
  ASSERT_TRUE(left_window && right_window);
  overlay->show("Bea", {right}, false);
  EXPECT_EQ(overlay->window(left), left_window.data());  // re-framed, not re-made
  EXPECT_EQ(overlay->window(right), nullptr);
  // The dropped RIGHT window is deleted later, so events are pumped until the guarded pointer
  // clears.
  EXPECT_TRUE(processUntil([&] { return right_window.isNull(); }));
  auto* body = item(left, "lockedBody");
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->property("text").toString().contains("Ana"));  // the name it was made with
}

TEST_F(InUseOverlayX11Test, EveryScreenUncoveredMakesNoWindowButFollowsScreens) {
  const auto all = allIds();
  // With every id uncovered no window is made, yet the overlay still listens for screen changes.
  overlay->show("Ana", std::set<std::uint32_t>(all.begin(), all.end()), false);
  EXPECT_TRUE(overlay->coveredDisplays().empty());
  EXPECT_TRUE(overlay->isFollowingScreens());
}

TEST_F(InUseOverlayX11Test, FollowsScreenChangesWithoutRemakingWindows) {
  overlay->show("Ana", {}, false);
  const std::uint32_t whole = idOf("screen");  // the output's own monitor
  QPointer<QQuickWindow> whole_window = overlay->window(whole);
  ASSERT_TRUE(whole_window);
  // The output switches to a smaller mode: the same screen, a new frame.
  client->addMode("kv1600x900", 1600, 900, 60);
  const std::string xrandr = "xrandr -d " + g_server->displayName();
  // xrandr runs as a separate process against the test server; the wait confirms that the same
  // window is moved to the 1600x900 frame.
  ASSERT_EQ(std::system((xrandr + " --output screen --mode kv1600x900").c_str()), 0);
  EXPECT_TRUE(processUntil([&] { return whole_window && whole_window->geometry() == QRect(0, 0, 1600, 900); }));
  EXPECT_EQ(overlay->window(whole), whole_window.data());
  // 3840x1080 is the size main starts the server with, so the screen returns to its usual layout.
  ASSERT_EQ(std::system((xrandr + " --output screen --mode 3840x1080").c_str()), 0);
  EXPECT_TRUE(processUntil([&] { return whole_window && whole_window->geometry() == QRect(0, 0, 3840, 1080); }));
  // A screen that comes while shown is covered at once, without a fade.
  client->setMonitor("EXTRA", 2920, 0, 900, 700);
  ASSERT_TRUE(processUntil([&] { return screenNamed("EXTRA") && overlay->window(idOf("EXTRA")); }));
  EXPECT_EQ(overlay->window(idOf("EXTRA"))->opacity(), 1.0);
  // A screen that goes loses its window.
  const std::uint32_t extra = idOf("EXTRA");
  client->deleteMonitor("EXTRA");
  EXPECT_TRUE(processUntil([&] { return overlay->window(extra) == nullptr; }));
}

TEST_F(InUseOverlayX11Test, HideTwiceIsHarmlessAndStopsFollowingScreens) {
  // Shown with RIGHT uncovered, a fade and an away hold before three hides in a row.
  overlay->show("Ana", {idOf("RIGHT")}, true);
  overlay->showAwayHold(Date{999999});
  overlay->hide(false);
  overlay->hide(false);
  overlay->hide(true);  // nothing left to fade
  EXPECT_TRUE(overlay->coveredDisplays().empty());
  EXPECT_TRUE(overlay->uncovered().empty());
  // After hide, the hold's end time is cleared as well.
  EXPECT_FALSE(overlay->status().held_until->has_value());
  EXPECT_FALSE(overlay->isFollowingScreens());
  client->setMonitor("EXTRA", 2920, 0, 900, 700);
  ASSERT_TRUE(processUntil([] { return screenNamed("EXTRA") != nullptr; }));
  // Gives the overlay 0.2 s to react to EXTRA, which it must not cover now that it has stopped
  // following screens.
  processFor(0.2);
  EXPECT_TRUE(overlay->coveredDisplays().empty());
}

TEST_F(InUseOverlayX11Test, FadesInAndOut) {
  overlay->show("Ana", {}, true);
  QPointer<QQuickWindow> left = overlay->window(idOf("LEFT"));
  ASSERT_TRUE(left);
  // A fading window starts below full opacity and reaches 1.0 only as events are processed.
  EXPECT_LT(left->opacity(), 1.0);
  EXPECT_TRUE(processUntil([&] { return left->opacity() == 1.0; }));
  overlay->hide(true);
  EXPECT_TRUE(overlay->coveredDisplays().empty());
  EXPECT_TRUE(left && left->isVisible());  // still fading out
  EXPECT_TRUE(processUntil([&] { return left.isNull(); }));
}

TEST_F(InUseOverlayX11Test, AwayHoldMakesWindowsTakeClicks) {
  overlay->show("Ana", {}, false);
  const std::uint32_t left = idOf("LEFT");
  // The hold ends 125.2 s ahead and the countdown reads 2:06, so a part second counts as a whole
  // one.
  overlay->showAwayHold(loop.now().adding(125.2));
  EXPECT_FALSE(overlay->window(left)->flags() & Qt::WindowTransparentForInput);
  // A window made during the hold takes clicks from the start.
  client->setMonitor("EXTRA", 2920, 0, 900, 700);
  ASSERT_TRUE(processUntil([&] { return screenNamed("EXTRA") && overlay->window(idOf("EXTRA")); }));
  EXPECT_FALSE(overlay->window(idOf("EXTRA"))->flags() & Qt::WindowTransparentForInput);
  auto* countdown = item(left, "countdown");
  ASSERT_TRUE(countdown);
  EXPECT_EQ(countdown->property("text").toString(), "Ends on its own in 2:06");
  overlay->clearAwayHold();
  EXPECT_TRUE(overlay->window(left)->flags() & Qt::WindowTransparentForInput);
  EXPECT_FALSE(overlay->status().held_until->has_value());
}

TEST_F(InUseOverlayX11Test, EndDynamicModeButtonTakesTheFirstClick) {
  int ended = 0;
  overlay->on_end_dynamic = [&] {
    ++ended;
    overlay->hide(false);  // what the host does: the clicked window goes away under the click
  };
  overlay->show("Ana", {}, false);
  overlay->showAwayHold(loop.now().adding(60));
  QQuickWindow* window = overlay->window(idOf("RIGHT"));
  ASSERT_TRUE(window);
  QQuickItem* button = nullptr;
  ASSERT_TRUE(processUntil([&] {
    button = item(idOf("RIGHT"), "endDynamicButton");
    return window->isExposed() && button && button->isVisible() && button->width() > 0;
  }));
  processFor(1.0);  // the appearance animation settles
  // The button's centre in global coordinates, which are the X root coordinates that XTest moves
  // to.
  const QPointF centre = button->mapToGlobal(QPointF(button->width() / 2, button->height() / 2));
  Display* d = client->display();
  // XTest moves the real pointer and presses button 1 over the client's connection, so the click
  // reaches the window as a user's would; -1 means the pointer's current screen.
  XTestFakeMotionEvent(d, -1, static_cast<int>(centre.x()), static_cast<int>(centre.y()), 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  client->sync();
  // The first click must reach on_end_dynamic, even though the handler hides the window under the
  // pointer.
  EXPECT_TRUE(processUntil([&] { return ended == 1; }));
  EXPECT_TRUE(overlay->coveredDisplays().empty());
}

TEST_F(InUseOverlayX11Test, ClaimsBlockedInputOnlyWhileItIsBlocked) {
  overlay->show("Ana", {}, false);
  const std::uint32_t left = idOf("LEFT");
  auto* hint = item(left, "escapeHoldHint");
  auto* body = item(left, "lockedBody");
  ASSERT_TRUE(hint && body);
  EXPECT_FALSE(hint->isVisible());
  EXPECT_EQ(body->property("text").toString(), "Every window is on Ana.");
  // Setting the status field alone updates the views, with no further show call.
  overlay->status().input_blocked = true;
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(body->property("text").toString(),
            "Every window is on Ana, and this screen, keyboard and trackpad stay off while it's used from there.");
}

// Renders both states and keeps the pictures for a look (KV_OVERLAY_SHOTS names a folder).
TEST_F(InUseOverlayX11Test, ViewsRenderTextOnBlack) {
  // A solid blue icon, which iconSeen later looks for in the rendered picture.
  QPixmap icon(192, 192);
  icon.fill(QColor(40, 120, 220));
  QGuiApplication::setWindowIcon(QIcon(icon));
  overlay->show("Ana's tablet", {}, false);
  auto& status = overlay->status();
  status.input_blocked = true;
  status.route = "direct on local network";
  status.mbps = 24.6;
  status.fps = 59.7;
  status.width = 2560;
  status.height = 1440;
  status.round_trip_ms = 4;
  status.settings = "1440p \u00B7 up to 120 fps";
  status.escape_down_at = loop.now().adding(-1);
  QQuickWindow* window = overlay->window(idOf("LEFT"));
  ASSERT_TRUE(window);
  // The share of bright pixels, sampling every fourth pixel in each direction; text on black keeps
  // it small but above zero.
  auto brightShare = [](const QImage& image) {
    int bright = 0, total = 0;
    for (int y = 0; y < image.height(); y += 4) {
      for (int x = 0; x < image.width(); x += 4) {
        ++total;
        if (qGray(image.pixel(x, y)) > 128) ++bright;
      }
    }
    return static_cast<double>(bright) / total;
  };
  auto iconSeen = [](const QImage& image) {  // the icon's blue somewhere up the middle column
    const int x = image.width() / 2;
    for (int y = 0; y < image.height(); y += 2) {
      if (qBlue(image.pixel(x, y)) > 180 && qRed(image.pixel(x, y)) < 100) return true;
    }
    return false;
  };
  // The first frames take a while on a loaded machine: wait for them rather than a fixed time.
  QImage locked;
  processUntil([&] {
    locked = window->grabWindow();
    return !locked.isNull() && brightShare(locked) > 0.0005 && iconSeen(locked);
  });
  ASSERT_FALSE(locked.isNull());
  // A corner pixel must be pure black.
  EXPECT_EQ(qGray(locked.pixel(5, 5)), 0);
  const double locked_share = brightShare(locked);
  EXPECT_GT(locked_share, 0.0005);
  // Between 0.05 % and 20 % bright: some text is drawn, but the background stays black.
  EXPECT_LT(locked_share, 0.2);
  overlay->showAwayHold(loop.now().adding(300));
  processFor(1.0);
  const QImage away = window->grabWindow();
  EXPECT_GT(brightShare(away), 0.0005);
  const bool icon_seen = iconSeen(locked);
  EXPECT_TRUE(icon_seen);
  // The application-wide icon is cleared so later cases render without it.
  QGuiApplication::setWindowIcon(QIcon());
  if (const char* folder = std::getenv("KV_OVERLAY_SHOTS")) {
    locked.save(QString::fromUtf8(folder) + "/in_use_locked.png");
    away.save(QString::fromUtf8(folder) + "/in_use_away.png");
  }
}

}  // namespace
}  // namespace kv::machine

// Read by sanitizer builds only. Qt Quick's software renderer keeps the images and textures of
// the views it drew in caches that it never frees at exit; all of it is allocated inside Qt, whose
// frames end the allocation stacks, so the libraries are named whole.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Quick.so\n"
         "leak:libQt6Gui.so\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no server, so it returns before one is started.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // One private X server and one application for every case: Qt allows one per process.
  kv::test_support::XvfbServer::Options options;
  // 3840 pixels wide holds the LEFT and RIGHT monitors side by side.
  options.width = 3840;
  options.height = 1080;
  auto server = kv::test_support::XvfbServer::start(options);
  kv::machine::g_server = server.get();
  // Qt reads these when the application is created: it must use the X backend and connect to this
  // server.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", server->displayName().c_str(), 1);
  // Software rendering draws the views without a GPU on the Xvfb server.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  int result = 0;
  {
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    // The application lives only while the cases run, and it is gone before the server is stopped
    // below.
    QGuiApplication app(qt_argc, qt_argv);
    result = RUN_ALL_TESTS();
  }
  result = kv::test_support::endTestProgram(result);
  server.reset();
  return result;
}
