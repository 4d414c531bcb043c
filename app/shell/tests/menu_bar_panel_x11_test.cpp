// The menu-bar panel on a private X server: opened from the main window's menu, its actions on
// the real host (quitting stops sharing, "Show Kestrelvane" brings a closed window back), and
// its streaming and held cards drawn from a scripted state and a stopped clock (screenshots in
// the build's test-artifacts folder).

// GIO first: Qt's "signals" keyword macro breaks its headers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <string>

#include "app/interface/desktop_hero_view.h"
#include "app/interface/kit.h"
#include "app/interface/menu_bar_panel_view.h"
#include "app/interface/permission_guide_view.h"
#include "app/interface/view_models.h"
#include "app/session/permission_guide.h"
#include "app/shell/tests/window_test_support.h"

namespace kv::shell {
namespace {

// The texts of the visible items named `name`, in the order drawn top to bottom, joined by "|".
std::string textsOf(QQuickWindow* window, const QString& name) {
  // Each match is paired with its top edge in scene coordinates, so items under different parents
  // can still be ordered against each other.
  std::vector<std::pair<double, QString>> found;
  for (QQuickItem* item : visualItems(window)) {
    if (item->objectName() == name && item->isVisible()) found.emplace_back(item->mapToScene(QPointF(0, 0)).y(), item->property("text").toString());
  }
  // Only the y coordinate is compared, and std::sort is not stable, so two matches on the same row
  // may come out in either order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList texts;
  for (const auto& [y, text] : found) texts << text;
  // No match gives an empty string. Example: "Route" at y 40 and "Speed" at y 64 give
  // "Route|Speed".
  return texts.join("|").toStdString();
}

// Runs the real host in its main window, opened by WindowTest with standInOptions() before each
// test, and reaches the menu-bar panel through that host's app_.
class MenuBarPanelHostTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // WindowTest::SetUp can skip the test. Returning here keeps open() from running in a skipped
    // test.
    if (IsSkipped()) return;
    // A fatal failure inside open() ends SetUp here, and gtest then does not run the test body.
    ASSERT_NO_FATAL_FAILURE(open(standInOptions()));
  }

  QQuickWindow* panel() { return app_->panel().window(); }

  // Through the window's menu: a right click, then its one item.
  void openPanelFromTheWindowMenu() {
    // The click's point only has to land inside the main window. The menu item is then found by
    // its object name, not by its position.
    QTest::mouseClick(window(), Qt::RightButton, Qt::NoModifier, QPoint(300, 500));
    QQuickItem* item = nullptr;
    // The lambda stores the found item in `item`, so the same pointer can be checked and clicked
    // once spin returns.
    ASSERT_TRUE(spin([&] { return (item = shownIn(window(), "windowMenuPanelItem")) != nullptr; }, 5));
    EXPECT_EQ(item->property("text").toString(), "Show Menu Bar Panel");
    clickIn(window(), item);
    // The wait is for isExposed rather than isVisible, so later clicks and grabs go to a panel
    // that is actually mapped on the X server.
    ASSERT_TRUE(spin([&] { return panel()->isExposed(); }, 5));
  }
};

TEST_F(MenuBarPanelHostTest, QuitFromThePanelStopsSharingAndQuits) {
  host().startHosting();
  // If hosting never starts, the host's error message is printed with the failure.
  ASSERT_TRUE(spin([&] { return host().is_hosting.get(); })) << host().error_message->value_or("");
  openPanelFromTheWindowMenu();
  EXPECT_EQ(panel()->width(), 280);
  EXPECT_EQ(panel()->flags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
  // Without a tray icon or a pointer to go by, it opens in the screen's top-right corner.
  EXPECT_EQ(panel()->position(), QPoint(1280 - 280 - 8, 8));
  // The panel's status line repeats the host's own state string word for word.
  EXPECT_EQ(shownIn(panel(), "panelStatusText")->property("text").toString(),
            QString::fromStdString(host().state.get()));
  EXPECT_EQ(shownIn(panel(), "panelStatusDot")->property("color").value<QColor>(), ui::toQColor(ui::palette::amber));
  // No update feed in this set-up: no update item.
  EXPECT_EQ(textsOf(panel(), "panelActionTitle"), "Show Kestrelvane|Stop sharing|Quit Kestrelvane");
  saveArtifact(panel()->grabWindow(), "menu_bar_panel_hosting.png");

  // The three checks that follow do not spin, so the quit action must count the quit and stop
  // hosting before clickIn returns.
  clickIn(panel(), shownIn(panel(), "panelAction_quit"));
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(host().is_hosting.get());
  EXPECT_EQ(host().state.get(), "Sharing stopped");
}

TEST_F(MenuBarPanelHostTest, ShowKestrelvaneBringsAClosedWindowBackAndCreateInvitationStartsHosting) {
  // The panel is opened while no main window shows, so the test can see "Show Kestrelvane" bring
  // the window back.
  window()->close();
  ASSERT_TRUE(spin([&] { return !window()->isVisible(); }, 5));
  app_->openPanel(false);
  ASSERT_TRUE(spin([&] { return panel()->isExposed(); }, 5));
  EXPECT_EQ(shownIn(panel(), "panelStatusText")->property("text").toString(), "Not sharing");
  clickIn(panel(), shownIn(panel(), "panelAction_show"));
  EXPECT_TRUE(spin([&] { return window()->isVisible() && window()->isExposed(); }, 5));
  // Showing the main window also hides the panel.
  EXPECT_TRUE(spin([&] { return !panel()->isVisible(); }, 5));  // it steps aside

  // A second round, with the window closed again, checks that creating an invitation both starts
  // hosting and shows the window. quits_ staying 0 shows that neither action quits.
  window()->close();
  app_->openPanel(false);
  ASSERT_TRUE(spin([&] { return panel()->isExposed(); }, 5));
  clickIn(panel(), shownIn(panel(), "panelAction_createInvitation"));
  EXPECT_TRUE(spin([&] { return host().is_hosting.get() && window()->isVisible(); }));
  EXPECT_EQ(quits_, 0);
}

// The panel on its own, without a host. Its input comes from input_ through a getter, its clicked
// actions are collected in performed_, and its clock returns now_, so a test only changes these
// fields and then refreshes or ticks the model.
class MenuBarPanelLookTest : public ::testing::Test {
 protected:
  void open() {
    ui::MenuBarPanelWindow::Options options;
    options.resources = KV_APP_RESOURCES_DIR;
    // The clock reads now_ each time it is called, so a test can move time just by assigning now_.
    options.clock = [this] { return now_; };
    // The panel reads input_ through this getter. Changing input_ has no effect until the model
    // reads it again, through refresh() or tick().
    panel_ = std::make_unique<ui::MenuBarPanelWindow>([this] { return input_; },
                                                      [this](ui::PanelAction action) { performed_.push_back(action); },
                                                      options);
    ASSERT_TRUE(panel_->window());
    panel_->open();
    ASSERT_TRUE(spin([&] { return panel_->window()->isExposed(); }, 5));
  }
  QImage grab() { return grabSettled(panel_->window()); }
  QQuickWindow* window() { return panel_->window(); }

  ui::PanelInput input_;
  // A fixed starting time, so countdowns and screenshots do not depend on the real clock.
  Date now_{800000000};
  std::vector<ui::PanelAction> performed_;
  std::unique_ptr<ui::MenuBarPanelWindow> panel_;
};

TEST_F(MenuBarPanelLookTest, Streaming) {
  input_.is_streaming = input_.is_hosting = true;
  input_.account_viewer_name = "Pad";
  input_.pending_peer = "Ann";
  // An empty route is shown as "Measuring…", not as an empty value.
  input_.route_text = "";
  // Worked: 12.345 Mbps is shown as "12.3 Mbps" (one decimal place), and 59.5 captured fps as "60
  // fps captured" (whole frames).
  input_.network_mbps = 12.345;
  input_.captured_fps = 59.5;
  input_.encoded_width = 2560;
  input_.encoded_height = 1600;
  input_.round_trip_ms = 18;
  input_.resolution_name = "Maximum (native)";
  input_.target_fps = 120;
  // With an update controller present, a "Check for Updates…" item appears. can_check_updates set
  // to false leaves it disabled, as checked below.
  input_.has_update_controller = true;
  input_.can_check_updates = false;
  open();
  EXPECT_EQ(shownIn(window(), "panelStatusText")->property("text").toString(), "Sharing with Pad");
  EXPECT_EQ(textsOf(window(), "panelRowLabel"), "Route|Speed|Frames|Encoded|Round trip|Settings");
  EXPECT_EQ(textsOf(window(), "panelRowValue"),
            "Measuring\u2026|12.3 Mbps|60 fps captured|2560 \u00D7 1600|18 ms|Maximum (native) \u00B7 up to 120 fps");
  EXPECT_EQ(textsOf(window(), "panelActionTitle"),
            "Review request from Ann|Show Kestrelvane|Stop sharing|Check for Updates\u2026|Quit Kestrelvane");
  EXPECT_FALSE(shownIn(window(), "panelAction_checkForUpdates")->isEnabled());
  const QImage image = grab();
  saveArtifact(image, "menu_bar_panel_streaming.png");
  EXPECT_EQ(image.width(), 280);
  // No text is cut off: a value too long for the panel's width wraps.
  for (QQuickItem* text : visualItems(window())) {
    EXPECT_FALSE(text->isVisible() && text->property("truncated").toBool()) << text->property("text").toString().toStdString();
  }
  // The status dot is green.
  QQuickItem* dot = shownIn(window(), "panelStatusDot");
  // The dot's centre is mapped to window coordinates and then sampled from the grabbed image.
  const QPointF centre = dot->mapToScene(QPointF(dot->width() / 2, dot->height() / 2));
  const QColor pixel = image.pixelColor(centre.toPoint());
  // A loose check: green must exceed red by more than 60, which allows for antialiasing and small
  // shade changes.
  EXPECT_GT(pixel.green(), pixel.red() + 60) << pixel.name().toStdString();

  // The figures change every second: each row keeps its items, and only its words follow.
  std::vector<QPointer<QQuickItem>> rows;
  for (const char* name : {"panelRow_Speed", "panelRow_Frames", "panelRow_Round trip"}) rows.emplace_back(shownIn(window(), name));
  input_.network_mbps = 8.5;
  input_.captured_fps = 30;
  input_.round_trip_ms = 21;
  // refresh() reads input_ again. Worked: 8.5 stays "8.5 Mbps", and 30 becomes "30 fps captured".
  panel_->model().refresh();
  EXPECT_EQ(textsOf(window(), "panelRowValue"),
            "Measuring\u2026|8.5 Mbps|30 fps captured|2560 \u00D7 1600|21 ms|Maximum (native) \u00B7 up to 120 fps");
  EXPECT_EQ(rows, (std::vector<QPointer<QQuickItem>>{shownIn(window(), "panelRow_Speed"), shownIn(window(), "panelRow_Frames"),
                                                     shownIn(window(), "panelRow_Round trip")}))
      << "the rows were made anew";

  // A disabled item does nothing; "Review request from Ann" shows the main window.
  clickIn(window(), shownIn(window(), "panelAction_checkForUpdates"));
  EXPECT_TRUE(performed_.empty());
  clickIn(window(), shownIn(window(), "panelAction_reviewRequest"));
  // The panel only reports the action through its callback. performed_ holds just that one entry,
  // because the disabled item added nothing.
  EXPECT_EQ(performed_, std::vector<ui::PanelAction>{ui::PanelAction::review_request});
}

TEST_F(MenuBarPanelLookTest, HeldCountsDownWithTheInjectedClock) {
  // Worked: a hold of 65 s shows "1:05". One second later it shows "1:04". After 100 more seconds
  // it shows "0:00", so the countdown stops at zero instead of going negative.
  input_.dynamic_held_until = now_.adding(65);
  input_.dynamic_text = "iPad \u00B7 1180 \u00D7 820";
  open();
  EXPECT_EQ(shownIn(window(), "panelStatusText")->property("text").toString(), "Paused \u00B7 viewer is away");
  EXPECT_EQ(shownIn(window(), "panelStatusDot")->property("color").value<QColor>(), ui::toQColor(ui::palette::tertiary));
  EXPECT_EQ(textsOf(window(), "panelRowLabel"), "Dynamic display|Held for the viewer");
  EXPECT_EQ(textsOf(window(), "panelRowValue"), "iPad \u00B7 1180 \u00D7 820|1:05");
  saveArtifact(grab(), "menu_bar_panel_held.png");
  now_ = now_.adding(1);
  panel_->model().tick();
  EXPECT_EQ(textsOf(window(), "panelRowValue"), "iPad \u00B7 1180 \u00D7 820|1:04");
  now_ = now_.adding(100);
  panel_->model().tick();
  EXPECT_EQ(textsOf(window(), "panelRowValue"), "iPad \u00B7 1180 \u00D7 820|0:00");
  // The card's own timer redraws once a second while it shows.
  now_ = now_.adding(-90);
  // Up to 3 seconds is more than enough for a one-second timer to fire at least once.
  EXPECT_TRUE(spin([&] { return textsOf(window(), "panelRowValue") == "iPad \u00B7 1180 \u00D7 820|0:54"; }, 3));
  EXPECT_EQ(textsOf(window(), "panelActionTitle"), "Show Kestrelvane|End Dynamic mode|Create invitation|Quit Kestrelvane");
}

// The welcome illustration in a window of its own, its clock stopped.
class DesktopHeroLookTest : public ::testing::Test {
 protected:
  // The engine is destroyed first, so the QML scene is gone before the static clock and the forced
  // motion setting are reset for the next test.
  void TearDown() override {
    engine_.reset();
    ui::DesktopHeroClock::setClock(nullptr);
    ui::DesktopHeroClock::forceReduceMotion(std::nullopt);
    // Waits 0.1 s on a predicate that never holds, which gives pending events that time before the
    // next test starts.
    spin([] { return false; }, 0.1);
  }
  void open(int width, int height) {
    // The Kit is installed into the existing engine, or into a new one created on this call.
    kit_.install(engine_ ? *engine_ : *(engine_ = std::make_unique<QQmlApplicationEngine>()), KV_APP_RESOURCES_DIR);
    // A small inline QML window that holds only the illustration at the given size, loaded under a
    // qrc URL.
    engine_->loadData(QString("import QtQuick\nimport QtQuick.Window\nimport kv.interface\nWindow { width: %1; height: %2; visible: true;"
                              " color: Kit.canvas; DesktopHero { anchors.fill: parent } }")
                          .arg(width)
                          .arg(height)
                          .toUtf8(),
                      QUrl("qrc:/kv/interface/HeroTest.qml"));
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(spin([&] { return window_->isExposed(); }, 5));
  }
  QQuickItem* item(const char* name) { return shownIn(window_, name); }
  int visibleCount(const char* name) {
    int count = 0;
    for (QQuickItem* found : visualItems(window_)) count += found->objectName() == name && found->isVisible() ? 1 : 0;
    return count;
  }

  ui::Kit kit_{96};
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  Date now_{700000000};
};

TEST_F(DesktopHeroLookTest, AtThreeAndAHalfSeconds) {
  // Motion is forced on, so the result does not depend on the desktop's animation setting.
  ui::DesktopHeroClock::forceReduceMotion(false);
  ui::DesktopHeroClock::setClock([this] { return now_; });
  open(600, 400);
  // Time moves only after the illustration has appeared, so the clock's t counts from that moment.
  now_ = now_.adding(3.5);  // 3.5 s after the illustration appeared
  spin([] { return false; }, 0.2);
  QObject* clock = window_->findChild<QObject*>("desktopHeroClock");
  ASSERT_TRUE(clock);
  EXPECT_DOUBLE_EQ(clock->property("t").toDouble(), 3.5);
  // 600 x 400 offered: a 600 x 400 picture, the desktop 564 x 364.
  QQuickItem* desktop = item("miniDesktop");
  ASSERT_TRUE(desktop);
  // 564 x 364 is 36 pixels less than the offered 600 x 400 in both directions.
  EXPECT_EQ(desktop->width(), 564);
  EXPECT_EQ(desktop->height(), 364);
  EXPECT_EQ(visibleCount("agentTerminalLine"), 5);
  EXPECT_EQ(item("agentTerminalCursor")->property("color").value<QColor>().alpha(), 0);
  // item() returns null when no visible item has the name, so this asserts that no click ring is
  // showing.
  EXPECT_FALSE(item("clickRing"));
  EXPECT_NEAR(item("heroCorners")->scale(), 0.99242, 0.00001);
  // The pointer's tip at (0.763 W, 0.328 H): its symbol is centred 4 right and 7 below it.
  QQuickItem* pointer = item("heroPointer");
  ASSERT_TRUE(pointer);
  // Worked: the tip should sit at 0.7626 * 564 ≈ 430.1 and 0.3280 * 364 ≈ 119.4. The symbol's
  // centre minus (4, 7) has to land within half a pixel of those.
  EXPECT_NEAR(pointer->x() + pointer->width() / 2 - 4, 0.7626 * 564, 0.5);
  EXPECT_NEAR(pointer->y() + pointer->height() / 2 - 7, 0.3280 * 364, 0.5);
  EXPECT_EQ(pointer->scale(), 1);
  const QImage image = window_->grabWindow();
  saveArtifact(image, "desktop_hero_3_5s.png");
  // The LIVE chip straddles the desktop's lower edge, centred.
  QQuickItem* chip = item("liveChip");
  const QPointF chip_centre = chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2));
  EXPECT_NEAR(chip_centre.x(), 300, 1);
  // Worked: x = 600 / 2 = 300, and y = 400 - 6 - 12 = 382.
  EXPECT_NEAR(chip_centre.y(), 400 - 6 - 12, 1);
}

TEST_F(DesktopHeroLookTest, ReducedMotionHoldsTheStillFrameAndAClockSetBackStartsEmpty) {
  // With reduced motion, t stays at the still frame of 3.5 even after 100 s pass.
  ui::DesktopHeroClock::forceReduceMotion(true);
  ui::DesktopHeroClock::setClock([this] { return now_; });
  // Worked: 300 x 600 offered gives a 300 x 200 frame. Width is the limit here, and 200 keeps the
  // 3:2 shape of 600 x 400.
  open(300, 600);
  now_ = now_.adding(100);
  spin([] { return false; }, 0.2);
  QObject* clock = window_->findChild<QObject*>("desktopHeroClock");
  EXPECT_DOUBLE_EQ(clock->property("t").toDouble(), 3.5);
  EXPECT_EQ(item("desktopHeroFrame")->width(), 300);
  EXPECT_EQ(item("desktopHeroFrame")->height(), 200);
  EXPECT_EQ(visibleCount("agentTerminalLine"), 5);

  // Motion on again with the clock set back before the start: the first frame, no ring.
  now_ = now_.adding(-200);
  clock->setProperty("reduceMotion", false);
  spin([] { return false; }, 0.2);
  EXPECT_DOUBLE_EQ(clock->property("t").toDouble(), 0);
  EXPECT_EQ(visibleCount("agentTerminalLine"), 0);
  EXPECT_FALSE(item("clickRing"));
  saveArtifact(window_->grabWindow(), "desktop_hero_first_frame.png");
}

TEST_F(DesktopHeroLookTest, FollowsTheDesktopsAnimationSetting) {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "the desktop's interface settings are not installed";
  // With a null backend, GSettings uses the process's default backend.
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);  // the in-memory backend (main)
  // The settings object keeps its own reference to the schema, so the lookup's reference can be
  // dropped here.
  g_settings_schema_unref(schema);
  // The setting is switched off before open(), so the clock starts in reduced motion and shows the
  // still frame at 3.5.
  g_settings_set_boolean(settings, "enable-animations", FALSE);
  ui::DesktopHeroClock::setClock([this] { return now_; });
  open(450, 300);
  QObject* clock = window_->findChild<QObject*>("desktopHeroClock");
  EXPECT_TRUE(clock->property("reduceMotion").toBool());
  EXPECT_DOUBLE_EQ(clock->property("t").toDouble(), 3.5);
  now_ = now_.adding(1.25);
  g_settings_set_boolean(settings, "enable-animations", TRUE);
  EXPECT_TRUE(spin([&] { return !clock->property("reduceMotion").toBool(); }, 3));
  // Worked: 1.25 s passed while motion was off, and t resumes at 1.25, not at the still frame's
  // 3.5.
  EXPECT_DOUBLE_EQ(clock->property("t").toDouble(), 1.25);  // resumes at the real elapsed time
  g_object_unref(settings);
}

// The permission guide's panel over a faked settings window, its ticks on a manual loop.
class PermissionGuideLookTest : public ::testing::Test {
 protected:
  // A fake desktop: the settings window's frame is whatever `window` holds, the settings window or
  // the guide always counts as in front, and there is one screen of 1280 x 900 given as two equal
  // rectangles.
  struct Desktop : session::GuideDesktop {
    std::optional<session::GuideRect> window;
    std::optional<session::GuideRect> settingsWindowFrame() override { return window; }
    bool settingsOrSelfInFront() override { return true; }
    std::vector<session::GuideScreen> screens() override {
      return {{{0, 0, 1280, 900}, {0, 0, 1280, 900}}};
    }
  };

  void TearDown() override {
    guide_.close();
    spin([] { return false; }, 0.1);
  }
  QQuickWindow* panel() {
    // Only a visible top-level window named "permissionGuide" counts, so this returns nullptr once
    // the guide hides.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      if (window->objectName() == "permissionGuide" && window->isVisible()) return qobject_cast<QQuickWindow*>(window);
    }
    return nullptr;
  }
  QString text(const char* name) {
    QQuickItem* item = shownIn(panel(), name);
    // "(hidden)" lets a test compare a hidden item the same way as a text.
    return item ? item->property("text").toString() : QString("(hidden)");
  }

  platform::ManualRunLoop loop_;
  Desktop desktop_;
  std::vector<QUrl> opened_;
  std::optional<std::string> app_;
  bool granted_ = false;
  // The guide runs on the manual loop, so its timed steps happen only when loop_.advance() is
  // called. Links the panels open go into opened_, and app_ tells it where an installed copy is,
  // if any.
  session::PermissionGuide guide_{loop_, desktop_,
                                  ui::permissionGuidePanels(KV_APP_RESOURCES_DIR,
                                                            [this](const QUrl& url) { opened_.push_back(url); }),
                                  [this] { return app_; }};
};

TEST_F(PermissionGuideLookTest, WithoutAnInstalledCopyItOffersTheFolderThenShowsTheGrantAndCloses) {
  // Worked: the window's lower edge is at y 300 in upward coordinates. 12 below that is 288, which
  // is 900 - 288 = 612 in Qt's downward coordinates. x 370 and width 540 match the window.
  desktop_.window = session::GuideRect{370, 300, 540, 400};  // y grows upwards
  // The grant is read from granted_, so the test can flip it between loop steps.
  guide_.show(session::PermissionGuideKind::screen, [this] { return granted_; });
  ASSERT_TRUE(spin([&] { return panel() && panel()->isExposed(); }, 5));
  // 12 below the settings window, centred on it.
  EXPECT_EQ(panel()->geometry(), QRect(370, 900 - (300 - 12), 540, 120));
  EXPECT_EQ(text("guideTitle"), "Turn On Kestrelvane");
  EXPECT_EQ(text("guideSubtitle"), "Install Kestrelvane in Applications, then reopen it there to finish setup.");
  EXPECT_EQ(text("guideOpenApplications"), "Open Applications");
  EXPECT_TRUE(shownIn(panel(), "guideGenericIcon"));
  EXPECT_EQ(shownIn(panel(), "guideStateSymbol")->property("name").toString(), "arrow.up");
  spin([] { return false; }, 0.3);
  saveArtifact(panel()->grabWindow(), "permission_guide_missing.png");
  clickIn(panel(), shownIn(panel(), "guideOpenApplications"));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QDir::homePath() + "/Applications"));

  granted_ = true;
  // The grant is noticed only when the loop advances. Nothing changes just because granted_ is
  // set.
  loop_.advance(0.5);
  ASSERT_TRUE(spin([&] { return text("guideTitle") == "Kestrelvane allowed"; }, 5));
  EXPECT_EQ(text("guideSubtitle"), "Permission is on. You can return to Kestrelvane.");
  EXPECT_EQ(text("guideOpenApplications"), "(hidden)");
  EXPECT_EQ(shownIn(panel(), "guideStateSymbol")->property("name").toString(), "checkmark.circle.fill");
  spin([] { return false; }, 0.3);
  saveArtifact(panel()->grabWindow(), "permission_guide_allowed.png");
  // After the "allowed" state has shown, a further 1.5 s of loop time closes the guide.
  loop_.advance(1.5);
  EXPECT_FALSE(guide_.isShown());
  EXPECT_TRUE(spin([&] { return panel() == nullptr; }, 5));
}

TEST_F(PermissionGuideLookTest, WithAnInstalledCopyEscapeAndTheDismissButtonClose) {
  // A set app_ path counts as an installed copy. The "Open Applications" button and the generic
  // icon are then hidden.
  app_ = "/root/Applications/Kestrelvane";
  desktop_.window = session::GuideRect{370, 300, 540, 400};
  // The control kind names Accessibility in its subtitle, where the screen kind gave the install
  // hint.
  guide_.show(session::PermissionGuideKind::control, [] { return false; });
  ASSERT_TRUE(spin([&] { return panel() && panel()->isExposed(); }, 5));
  EXPECT_EQ(text("guideSubtitle"),
            "In Accessibility. Not in the list? Drag this app icon into it, or use the + button.");
  EXPECT_EQ(text("guideOpenApplications"), "(hidden)");
  EXPECT_FALSE(shownIn(panel(), "guideGenericIcon"));
  spin([] { return false; }, 0.3);
  saveArtifact(panel()->grabWindow(), "permission_guide_installed.png");
  // The dismiss button closes the guide before clickIn returns, since isShown is checked without
  // spinning.
  clickIn(panel(), shownIn(panel(), "guideDismissButton"));
  EXPECT_FALSE(guide_.isShown());

  guide_.show(session::PermissionGuideKind::screen, [] { return false; });
  ASSERT_TRUE(spin([&] { return panel() && panel()->isExposed(); }, 5));
  // The panel is activated so that the Escape key press reaches it. The result of spin is ignored,
  // and the check after the key press decides the test.
  panel()->requestActivate();
  spin([&] { return panel()->isActive(); }, 2);
  QTest::keyClick(panel(), Qt::Key_Escape);
  EXPECT_FALSE(guide_.isShown());
}

TEST_F(PermissionGuideLookTest, OnThisDesktopNoSettingsWindowIsFoundAndTheGuideGoesAfterFifteenSeconds) {
  // On the real X11 desktop no settings window is found, so no panel is shown, yet the guide still
  // counts down its time.
  session::GuideDesktopX11 x11;
  session::PermissionGuide guide(loop_, x11, ui::permissionGuidePanels(KV_APP_RESOURCES_DIR, nullptr), [] {
    return std::nullopt;
  });
  guide.show(session::PermissionGuideKind::screen, [] { return false; });
  spin([] { return false; }, 0.3);
  EXPECT_EQ(panel(), nullptr);  // ordered out: nothing to stand beside
  // Worked: at 14.5 s the guide is still shown. Another 0.5 s brings the total to 15 s, and it is
  // gone.
  loop_.advance(14.5);
  EXPECT_TRUE(guide.isShown());
  loop_.advance(0.5);
  EXPECT_FALSE(guide.isShown());
}

}  // namespace
}  // namespace kv::shell

// A 1280 x 900 screen. The 1280 is what the panel's corner position is worked out from, and it
// matches the fake desktop's screen in the guide tests.
int main(int argc, char** argv) { return kv::shell::runWindowTests(argc, argv, 1280, 900); }
