#pragma once

// The permission guide: a small floating panel beside the desktop's settings window that tells
// the user which list to turn the program on in and offers the program's icon to drag into it.
// It follows the settings window, hides while another program is in front and closes by itself:
// 1.5 s after the permission is first seen granted (never while the icon is being dragged), 2 s
// after a settings window it had found went away, or 15 s after showing when none was ever
// found. It steps every 0.5 s on the run loop's monotonic clock.
//
// The desktop (where the settings window is, who is in front, the screens) and the panel are
// narrow interfaces, so the rules run on a manual loop with fakes. On X11 the host's two
// permissions have no settings window: GuideDesktopX11 finds none, so a guide shown while a
// permission is missing closes after its 15 s rule.
//
// Coordinates are screen points with y growing upwards. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/published.h"
#include "platform/run_loop.h"

namespace kv::session {

enum class PermissionGuideKind { screen, control };

struct GuideRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  bool operator==(const GuideRect&) const = default;
};

// Where the panel of `size` goes for a settings window at `settings` on a screen whose visible
// frame is `visible`: 12 below the window (above it when only there is room), centred on it,
// kept inside the visible frame inset by 12, and no larger than that.
GuideRect panelFrame(const GuideRect& settings, const GuideRect& visible, double width, double height);

struct GuideScreen {
  GuideRect frame;
  GuideRect visible;  // less the desktop's panels and docks
};

// The desktop as the guide sees it.
class GuideDesktop {
 public:
  virtual ~GuideDesktop() = default;
  // The largest window of the settings program that can be followed; nothing when there is none.
  virtual std::optional<GuideRect> settingsWindowFrame() = 0;
  // Whether the settings program or this program is in front.
  virtual bool settingsOrSelfInFront() = 0;
  virtual std::vector<GuideScreen> screens() = 0;
};

// The guide's floating panel, made when the guide shows and destroyed when it closes.
class GuidePanel {
 public:
  virtual ~GuidePanel() = default;
  virtual GuideRect frame() const = 0;
  virtual void setFrame(const GuideRect& frame) = 0;
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
};

class PermissionGuide {
 public:
  static constexpr double kPanelWidth = 540;
  static constexpr double kPanelHeight = 120;
  static constexpr double kTickSeconds = 0.5;
  static constexpr double kCloseAfterGrantSeconds = 1.5;
  static constexpr double kCloseAfterSettingsGoneSeconds = 2;
  static constexpr double kCloseWhenNeverSeenSeconds = 15;

  using PanelFactory = std::function<std::unique_ptr<GuidePanel>(PermissionGuide&)>;
  // `installed_app`: the installed copy of the program whose icon can be dragged, nothing when
  // the program does not run from its install location. `loop` and `desktop` outlive this.
  PermissionGuide(platform::RunLoop& loop, GuideDesktop& desktop, PanelFactory make_panel,
                  std::function<std::optional<std::string>()> installed_app);
  ~PermissionGuide();
  PermissionGuide(const PermissionGuide&) = delete;
  PermissionGuide& operator=(const PermissionGuide&) = delete;

  platform::Published<PermissionGuideKind, PermissionGuide> kind{PermissionGuideKind::screen};
  platform::Published<bool, PermissionGuide> allowed{false};
  platform::Published<std::optional<std::string>, PermissionGuide> app_url;

  // Replaces any guide shown; `permission_check` answers whether the permission is granted now.
  void show(PermissionGuideKind kind, std::function<bool()> permission_check);
  // Hides and resets the guide; kind, allowed and app_url keep their values.
  void close();
  // One step of the rules above (the timer's work).
  void tick();

  bool isShown() const { return panel_ != nullptr; }
  GuidePanel* panel() const { return panel_.get(); }
  bool isDragging() const { return is_dragging_; }
  // Set by the view while the user drags the program's icon out of the panel.
  void setDragging(bool dragging) { is_dragging_ = dragging; }

 private:
  void scheduleTick();

  platform::RunLoop& loop_;
  GuideDesktop& desktop_;
  PanelFactory make_panel_;
  std::function<std::optional<std::string>()> installed_app_;
  std::unique_ptr<GuidePanel> panel_;
  platform::ScheduledTask timer_;
  std::function<bool()> permission_check_;
  std::optional<double> allowed_at_;
  std::optional<double> missing_since_;
  bool is_dragging_ = false;
  bool settings_seen_ = false;
};

// The view's texts.
std::string guideTitle(bool allowed);
// `newer_control_pane`: the desktop names the control list "Device Control and Data Access".
std::string guideSubtitle(PermissionGuideKind kind, bool allowed, bool has_app, bool newer_control_pane = false);
// The state symbol: "checkmark.circle.fill" once allowed, else "arrow.up".
std::string guideStateSymbol(bool allowed);
// The "Open Applications" link shows only without an installed copy and while not allowed.
bool guideShowsOpenApplications(bool allowed, bool has_app);

// X11 desktops have no settings window for the host's two permissions: this finds none.
class GuideDesktopX11 : public GuideDesktop {
 public:
  std::optional<GuideRect> settingsWindowFrame() override { return std::nullopt; }
  bool settingsOrSelfInFront() override { return true; }
  std::vector<GuideScreen> screens() override { return {}; }
};

}  // namespace kv::session
