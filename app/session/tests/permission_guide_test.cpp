#include "app/session/permission_guide.h"

#include <gtest/gtest.h>

#include "app/machine/fake_permission_probe.h"
#include "app/session/host_permissions.h"
#include "platform/manual_run_loop.h"

namespace kv::session {
namespace {

TEST(PanelFrame, BelowAboveOrPushedInsideTheInsetVisibleFrame) {
  const GuideRect screen{0, 0, 1440, 900};
  struct Case {
    const char* what;
    GuideRect settings, visible;
    double width, height;
    GuideRect expected;
  };
  const Case cases[] = {
      {"below, centred", {400, 400, 700, 450}, screen, 540, 120, {480, 268, 540, 120}},
      {"no room below: above", {400, 60, 700, 500}, screen, 540, 120, {480, 572, 540, 120}},
      {"room in neither: pushed inside", {100, 60, 700, 780}, screen, 540, 120, {180, 12, 540, 120}},
      {"clamped to the left edge", {-300, 400, 400, 400}, screen, 540, 120, {12, 268, 540, 120}},
      {"clamped to the right edge", {1200, 400, 400, 400}, screen, 540, 120, {888, 268, 540, 120}},
      {"small screen shrinks the panel", {0, 100, 400, 300}, {0, 0, 500, 130}, 540, 120, {12, 12, 476, 106}},
      {"a visible frame with an offset", {1600, 500, 600, 300}, {1440, 40, 1920, 1000}, 540, 120, {1630, 368, 540, 120}},
  };
  for (const Case& c : cases) {
    const GuideRect frame = panelFrame(c.settings, c.visible, c.width, c.height);
    EXPECT_EQ(frame, c.expected) << c.what << ": " << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
  }
}

class FakeDesktop : public GuideDesktop {
 public:
  std::optional<GuideRect> window;
  bool in_front = true;
  std::vector<GuideScreen> screen_list{{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  std::optional<GuideRect> settingsWindowFrame() override { return window; }
  bool settingsOrSelfInFront() override { return in_front; }
  std::vector<GuideScreen> screens() override { return screen_list; }
};

struct PanelLog {
  int made = 0, destroyed = 0;
  bool front = false;
  GuideRect frame{0, 0, 540, 120};
};

class FakePanel : public GuidePanel {
 public:
  explicit FakePanel(PanelLog& log) : log_(log) { ++log_.made; log_.frame = {0, 0, 540, 120}; log_.front = false; }
  ~FakePanel() override { ++log_.destroyed; }
  GuideRect frame() const override { return log_.frame; }
  void setFrame(const GuideRect& frame) override { log_.frame = frame; }
  void orderFront() override { log_.front = true; }
  void orderOut() override { log_.front = false; }

 private:
  PanelLog& log_;
};

class PermissionGuideTest : public ::testing::Test {
 protected:
  PermissionGuide guide_{loop_, desktop_, [this](PermissionGuide&) { return std::make_unique<FakePanel>(log_); },
                         [this] { return installed_; }};
  platform::ManualRunLoop loop_;
  FakeDesktop desktop_;
  PanelLog log_;
  std::optional<std::string> installed_ = std::string("/home/u/Applications/Kestrelvane");
  bool granted_ = false;

  void show(PermissionGuideKind kind = PermissionGuideKind::screen) {
    guide_.show(kind, [this] { return granted_; });
  }
  // Advances in steps of the tick; true when the guide closed within `seconds`, and when.
  std::optional<double> closesWithin(double seconds) {
    for (double t = 0.5; t <= seconds + 1e-9; t += 0.5) {
      loop_.advance(0.5);
      if (!guide_.isShown()) return t;
    }
    return std::nullopt;
  }
};

TEST_F(PermissionGuideTest, WithoutASettingsWindowItClosesFifteenSecondsAfterShowing) {
  show();
  EXPECT_TRUE(guide_.isShown());
  EXPECT_FALSE(log_.front);  // ordered out while no settings window is found
  EXPECT_EQ(guide_.app_url.get(), installed_);
  EXPECT_EQ(closesWithin(20), 15.0);
  EXPECT_EQ(log_.destroyed, 1);
  // The desktop of this platform never has one: the same rule applies.
  GuideDesktopX11 x11;
  PermissionGuide linux_guide(loop_, x11, [this](PermissionGuide&) { return std::make_unique<FakePanel>(log_); }, nullptr);
  linux_guide.show(PermissionGuideKind::control, [] { return false; });
  loop_.advance(14.5);
  EXPECT_TRUE(linux_guide.isShown());
  loop_.advance(0.5);
  EXPECT_FALSE(linux_guide.isShown());
  EXPECT_FALSE(linux_guide.app_url.get().has_value());
}

TEST_F(PermissionGuideTest, FollowsTheSettingsWindowAndClosesTwoSecondsAfterItGoes) {
  desktop_.window = GuideRect{400, 400, 700, 450};
  show();
  EXPECT_TRUE(log_.front);
  EXPECT_EQ(log_.frame, (GuideRect{480, 268, 540, 120}));
  desktop_.window = GuideRect{500, 400, 700, 450};
  loop_.advance(0.5);
  EXPECT_EQ(log_.frame.x, 580);
  // Another program in front: hidden, not closed.
  desktop_.in_front = false;
  loop_.advance(0.5);
  EXPECT_FALSE(log_.front);
  EXPECT_TRUE(guide_.isShown());
  desktop_.in_front = true;
  loop_.advance(0.5);
  EXPECT_TRUE(log_.front);
  // The first tick that misses it comes 0.5 s later; the guide goes 2 s after that.
  desktop_.window.reset();
  EXPECT_EQ(closesWithin(5), 2.5);
}

TEST_F(PermissionGuideTest, ClosesOneAndAHalfSecondsAfterTheGrantUnlessDraggingOrRevoked) {
  desktop_.window = GuideRect{400, 400, 700, 450};
  show();
  granted_ = true;
  loop_.advance(0.5);
  EXPECT_TRUE(guide_.allowed.get());
  granted_ = false;  // revoked before 1.5 s: the countdown starts again
  loop_.advance(0.5);
  EXPECT_FALSE(guide_.allowed.get());
  granted_ = true;
  guide_.setDragging(true);
  loop_.advance(5);
  EXPECT_TRUE(guide_.isShown());  // kept open while the icon is dragged
  guide_.setDragging(false);
  loop_.advance(0.5);
  EXPECT_FALSE(guide_.isShown());
  EXPECT_TRUE(guide_.allowed.get());  // kept after closing

  // Shown while already granted: seen at once, closed 1.5 s later.
  show();
  EXPECT_TRUE(guide_.allowed.get());
  EXPECT_EQ(closesWithin(3), 1.5);
}

TEST_F(PermissionGuideTest, ShowingAgainReplacesTheGuideWithOnePanelAndOneTimer) {
  show();
  loop_.advance(10);
  show(PermissionGuideKind::control);
  EXPECT_EQ(log_.made, 2);
  EXPECT_EQ(log_.destroyed, 1);
  EXPECT_EQ(guide_.kind.get(), PermissionGuideKind::control);
  // The fifteen seconds count from the second showing.
  EXPECT_EQ(closesWithin(20), 15.0);
  guide_.close();  // closing twice is harmless
  EXPECT_EQ(log_.destroyed, 2);
}

TEST_F(PermissionGuideTest, TheLargestOverlapChoosesTheScreen) {
  desktop_.screen_list = {{{0, 0, 1440, 900}, {0, 0, 1440, 900}}, {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}}};
  desktop_.window = GuideRect{1300, 500, 700, 400};  // mostly on the second screen
  show();
  EXPECT_EQ(log_.frame, (GuideRect{1452, 368, 540, 120}));  // 888 on the first screen
}

TEST_F(PermissionGuideTest, AskingForAMissingPermissionShowsTheGuideWhichClosesOnTheGrant) {
  machine::FakePermissionProbe probe;
  probe.input = true;
  auto permissions = std::make_unique<HostPermissions>(probe, nullptr);
  permissions->show_guide = [this](PermissionGuideKind kind, std::function<bool()> check) {
    guide_.show(kind, std::move(check));
  };
  permissions->requestAccessibility();  // granted already: no guide
  EXPECT_FALSE(guide_.isShown());
  desktop_.window = GuideRect{400, 400, 700, 450};
  permissions->requestScreenCapture();
  ASSERT_TRUE(guide_.isShown());
  EXPECT_EQ(guide_.kind.get(), PermissionGuideKind::screen);
  EXPECT_FALSE(guide_.allowed.get());
  probe.capture = true;
  loop_.advance(0.5);
  EXPECT_TRUE(guide_.allowed.get());
  EXPECT_TRUE(permissions->capture_allowed.get());
  EXPECT_EQ(closesWithin(3), 1.5);

  // The permissions model gone, its check answers "not granted" without touching it.
  probe.capture = false;
  probe.input = false;
  permissions->requestAccessibility();
  ASSERT_TRUE(guide_.isShown());
  permissions.reset();
  loop_.advance(0.5);
  EXPECT_FALSE(guide_.allowed.get());
}

TEST(PermissionGuideTexts, TitleSubtitleSymbolAndLink) {
  EXPECT_EQ(guideTitle(false), "Turn On Kestrelvane");
  EXPECT_EQ(guideTitle(true), "Kestrelvane allowed");
  EXPECT_EQ(guideSubtitle(PermissionGuideKind::screen, true, false), "Permission is on. You can return to Kestrelvane.");
  EXPECT_EQ(guideSubtitle(PermissionGuideKind::control, false, false),
            "Install Kestrelvane in Applications, then reopen it there to finish setup.");
  EXPECT_EQ(guideSubtitle(PermissionGuideKind::screen, false, true),
            "In Screen & System Audio Recording. Not in the list? Drag this app icon into it, or use the + button.");
  EXPECT_EQ(guideSubtitle(PermissionGuideKind::control, false, true),
            "In Accessibility. Not in the list? Drag this app icon into it, or use the + button.");
  EXPECT_EQ(guideSubtitle(PermissionGuideKind::control, false, true, true),
            "In Device Control and Data Access. Not in the list? Drag this app icon into it, or use the + button.");
  EXPECT_EQ(guideStateSymbol(true), "checkmark.circle.fill");
  EXPECT_EQ(guideStateSymbol(false), "arrow.up");
  EXPECT_TRUE(guideShowsOpenApplications(false, false));
  EXPECT_FALSE(guideShowsOpenApplications(true, false));
  EXPECT_FALSE(guideShowsOpenApplications(false, true));
}

}  // namespace
}  // namespace kv::session
