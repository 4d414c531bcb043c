#include "app/interface/permission_guide_view.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include "app/interface/interface_window.h"
#include "app/interface/kit.h"

namespace kv::ui {

namespace {

// The guide's coordinates grow upwards from the bottom of the first screen; the window
// system's grow downwards from its top.
int flipY(double y, double height) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double top = screen ? screen->geometry().height() : 0;
  return static_cast<int>(top - y - height);
}

class PermissionGuideWindow : public session::GuidePanel {
 public:
  PermissionGuideWindow(session::PermissionGuide& guide, const std::filesystem::path& resources,
                        std::function<void(const QUrl&)> open_url) {
    model_ = std::make_unique<PermissionGuideModel>(guide, std::move(open_url));
    view_ = std::make_unique<InterfaceWindow>(resources, std::initializer_list<QObject*>{model_.get()});
    view_->load("PermissionGuide.qml", "the permission guide");
    window_ = view_->window();
  }
  // The guide may close from one of the view's own handlers (the dismiss button, Escape): the
  // view and its model go once that handler has returned, the view first.
  ~PermissionGuideWindow() override {
    if (window_) window_->hide();
    view_.release()->deleteLater();
    model_.release()->deleteLater();
  }

  session::GuideRect frame() const override {
    if (!window_) return {0, 0, session::PermissionGuide::kPanelWidth, session::PermissionGuide::kPanelHeight};
    const QRect place = window_->geometry();
    return {double(place.x()), double(flipY(place.y(), place.height())), double(place.width()), double(place.height())};
  }
  void setFrame(const session::GuideRect& frame) override {
    if (!window_) return;
    window_->setGeometry(static_cast<int>(frame.x), flipY(frame.y, frame.height), static_cast<int>(frame.width),
                         static_cast<int>(frame.height));
  }
  void orderFront() override {
    if (!window_) return;
    window_->show();
    window_->raise();
  }
  void orderOut() override {
    if (window_) window_->hide();
  }

 private:
  std::unique_ptr<PermissionGuideModel> model_;
  std::unique_ptr<InterfaceWindow> view_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace

PermissionGuideModel::PermissionGuideModel(session::PermissionGuide& guide, std::function<void(const QUrl&)> open_url,
                                           QObject* parent)
    : QObject(parent), guide_(guide), open_url_(std::move(open_url)) {
  subscriptions_.push_back(guide_.kind.subscribe([this](const auto&) { Q_EMIT changed(); }));
  subscriptions_.push_back(guide_.allowed.subscribe([this](const auto&) { Q_EMIT changed(); }));
  subscriptions_.push_back(guide_.app_url.subscribe([this](const auto&) { Q_EMIT changed(); }));
}

bool PermissionGuideModel::allowed() const { return guide_.allowed.get(); }
bool PermissionGuideModel::hasApp() const { return guide_.app_url.get().has_value(); }

QString PermissionGuideModel::appUrl() const {
  const auto& path = guide_.app_url.get();
  return path ? QUrl::fromLocalFile(qs(*path)).toString() : QString();
}

QString PermissionGuideModel::title() const { return qs(session::guideTitle(allowed())); }
QString PermissionGuideModel::subtitle() const { return qs(session::guideSubtitle(guide_.kind.get(), allowed(), hasApp())); }
QString PermissionGuideModel::stateSymbol() const { return qs(session::guideStateSymbol(allowed())); }
bool PermissionGuideModel::showsOpenApplications() const { return session::guideShowsOpenApplications(allowed(), hasApp()); }
void PermissionGuideModel::close() { guide_.close(); }
void PermissionGuideModel::setDragging(bool dragging) { guide_.setDragging(dragging); }

bool PermissionGuideModel::canDrag() const {
  const auto& path = guide_.app_url.get();
  return path && QFile::exists(qs(*path));
}

void PermissionGuideModel::openApplicationsFolder() {
  if (open_url_) open_url_(QUrl::fromLocalFile(QDir::homePath() + "/Applications"));
}

session::PermissionGuide::PanelFactory permissionGuidePanels(std::filesystem::path resources,
                                                             std::function<void(const QUrl&)> open_url) {
  return [resources = std::move(resources), open_url = std::move(open_url)](session::PermissionGuide& guide) {
    return std::make_unique<PermissionGuideWindow>(guide, resources, open_url);
  };
}

}  // namespace kv::ui
