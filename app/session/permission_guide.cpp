#include "app/session/permission_guide.h"

#include <algorithm>

namespace kv::session {

GuideRect panelFrame(const GuideRect& settings, const GuideRect& visible, double width, double height) {
  const GuideRect area{visible.x + 12, visible.y + 12, visible.width - 24, visible.height - 24};
  const double h = std::min(area.height, height);
  const double w = std::min(area.width, width);
  double y = settings.y - 12 - h;
  if (y < area.y && area.maxY() >= settings.maxY() + 12 + h) y = settings.maxY() + 12;
  double x = settings.midX() - w / 2;
  x = std::max(x, area.x);
  x = std::min(x, area.maxX() - w);
  y = std::max(y, area.y);
  y = std::min(y, area.maxY() - h);
  return {x, y, w, h};
}

namespace {

double overlapArea(const GuideRect& a, const GuideRect& b) {
  const double w = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
  const double h = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

PermissionGuide::PermissionGuide(platform::RunLoop& loop, GuideDesktop& desktop, PanelFactory make_panel,
                                 std::function<std::optional<std::string>()> installed_app)
    : loop_(loop), desktop_(desktop), make_panel_(std::move(make_panel)), installed_app_(std::move(installed_app)) {}

PermissionGuide::~PermissionGuide() { close(); }

void PermissionGuide::show(PermissionGuideKind guide_kind, std::function<bool()> permission_check) {
  close();
  kind.set(guide_kind);
  permission_check_ = std::move(permission_check);
  app_url.set(installed_app_ ? installed_app_() : std::nullopt);
  allowed.set(false);
  panel_ = make_panel_ ? make_panel_(*this) : nullptr;
  if (!panel_) return;
  scheduleTick();
  tick();
}

void PermissionGuide::scheduleTick() {
  timer_ = loop_.schedule(kTickSeconds, [this] {
    if (!panel_) return;
    scheduleTick();
    tick();
  });
}

void PermissionGuide::close() {
  timer_.cancel();
  if (panel_) {
    panel_->orderOut();
    panel_.reset();
  }
  permission_check_ = nullptr;
  allowed_at_.reset();
  missing_since_.reset();
  settings_seen_ = false;
  is_dragging_ = false;
}

void PermissionGuide::tick() {
  if (!panel_) return;
  const double now = loop_.uptime();
  const bool granted = permission_check_ ? permission_check_() : false;
  if (!panel_) return;  // the check may have closed the guide
  if (granted != allowed.get()) allowed.set(granted);

  if (!granted) {
    allowed_at_.reset();
  } else {
    if (!allowed_at_) allowed_at_ = now;
    if (!is_dragging_ && now - *allowed_at_ >= kCloseAfterGrantSeconds) {
      close();
      return;
    }
  }
  if (is_dragging_) return;

  const std::optional<GuideRect> settings = desktop_.settingsWindowFrame();
  if (!settings) {
    panel_->orderOut();
    if (!missing_since_) missing_since_ = now;
    const double limit = settings_seen_ ? kCloseAfterSettingsGoneSeconds : kCloseWhenNeverSeenSeconds;
    if (now - *missing_since_ >= limit) close();
    return;
  }
  settings_seen_ = true;
  missing_since_.reset();

  if (!desktop_.settingsOrSelfInFront()) {
    panel_->orderOut();
    return;
  }
  const std::vector<GuideScreen> screens = desktop_.screens();
  if (screens.empty()) return;
  const GuideScreen* chosen = &screens.front();
  double best = overlapArea(screens.front().frame, *settings);
  for (const GuideScreen& screen : screens) {
    const double area = overlapArea(screen.frame, *settings);
    if (area > best) {
      best = area;
      chosen = &screen;
    }
  }
  const GuideRect current = panel_->frame();
  const GuideRect next = panelFrame(*settings, chosen->visible, current.width, current.height);
  if (!(next == current)) panel_->setFrame(next);
  panel_->orderFront();
}

std::string guideTitle(bool allowed) { return allowed ? "Kestrelvane allowed" : "Turn On Kestrelvane"; }

std::string guideSubtitle(PermissionGuideKind kind, bool allowed, bool has_app, bool newer_control_pane) {
  if (allowed) return "Permission is on. You can return to Kestrelvane.";
  if (!has_app) return "Install Kestrelvane in Applications, then reopen it there to finish setup.";
  const std::string list = kind == PermissionGuideKind::screen ? "Screen & System Audio Recording"
                           : newer_control_pane                ? "Device Control and Data Access"
                                                               : "Accessibility";
  return "In " + list + ". Not in the list? Drag this app icon into it, or use the + button.";
}

std::string guideStateSymbol(bool allowed) { return allowed ? "checkmark.circle.fill" : "arrow.up"; }

bool guideShowsOpenApplications(bool allowed, bool has_app) { return !has_app && !allowed; }

}  // namespace kv::session
