#include "app/machine/in_use_overlay.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QPropertyAnimation>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickView>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "app/machine/in_use_status_qml.h"
#include "app/machine/x11_connection.h"

#include <X11/Xlib.h>  // after Qt: its macros clash with Qt's names

namespace kv::machine {

namespace {

// The application's icon, for the views' top.
class AppIconProvider : public QQuickImageProvider {
 public:
  AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString&, QSize* size, const QSize& requested) override {
    const QIcon icon = QGuiApplication::windowIcon();
    const QSize want = requested.isValid() ? requested : QSize(192, 192);
    QImage image = icon.isNull() ? QImage() : icon.pixmap(want).toImage();
    if (size) *size = image.size();
    return image;
  }
};

void fade(QQuickView* view, double from, double to, double seconds, std::function<void()> done) {
  auto* animation = new QPropertyAnimation(view, "opacity", view);
  animation->setDuration(static_cast<int>(seconds * 1000));
  animation->setStartValue(from);
  animation->setEndValue(to);
  if (done) QObject::connect(animation, &QPropertyAnimation::finished, view, std::move(done));
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

InUseOverlay::ScreenIdOf InUseOverlay::x11ScreenIds(const std::string& display_name) {
  std::shared_ptr<X11Connection> connection = X11Connection::open(display_name);
  return [connection](const QScreen& screen) -> std::optional<std::uint32_t> {
    if (!connection || connection->isBroken()) return std::nullopt;
    const QByteArray name = screen.name().toUtf8();
    if (name.isEmpty()) return std::nullopt;
    const Atom atom = XInternAtom(connection->get(), name.constData(), True);
    if (atom == None) return std::nullopt;
    return static_cast<std::uint32_t>(atom);
  };
}

InUseOverlay::InUseOverlay(platform::RunLoop& loop, ScreenIdOf screen_id_of)
    : loop_(loop),
      screen_id_of_(std::move(screen_id_of)),
      engine_(std::make_unique<QQmlEngine>()),
      retired_(std::make_unique<std::vector<QPointer<QQuickView>>>()) {
  registerInUseViewTypes();
  engine_->addImportPath("qrc:/");  // the views' module, kv.machine, lies at qrc:/kv/machine
  engine_->addImageProvider("kv_app_icon", new AppIconProvider);
  status_qml_ = std::make_unique<InUseStatusQml>(status_, [this] { return loop_.now(); });
  status_qml_->on_end_dynamic = [this] {
    if (on_end_dynamic) on_end_dynamic();
  };
}

InUseOverlay::~InUseOverlay() {
  screen_observer_.reset();
  for (auto& [id, view] : windows_) delete view;
  windows_.clear();
  // Windows on their way out must not outlive the engine their views run in.
  for (auto& view : *retired_) delete view.data();
  retired_->clear();
  status_qml_.reset();
  engine_.reset();
}

void InUseOverlay::show(const std::string& viewer_name, std::set<std::uint32_t> uncovered, bool animated) {
  viewer_name_ = viewer_name;
  uncovered_ = std::move(uncovered);
  if (!screen_observer_) {
    screen_observer_ = std::make_unique<QObject>();
    auto* app = qGuiApp;
    QObject::connect(app, &QGuiApplication::screenAdded, screen_observer_.get(), [this](QScreen* screen) {
      watchScreen(screen);
      scheduleSync();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, screen_observer_.get(), [this](QScreen* screen) {
      watched_screens_.erase(screen);
      scheduleSync();
    });
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
  }
  syncWindows(animated);
}

void InUseOverlay::watchScreen(QScreen* screen) {
  if (!screen_observer_ || !watched_screens_.insert(screen).second) return;
  QObject::connect(screen, &QScreen::geometryChanged, screen_observer_.get(), [this] { scheduleSync(); });
}

// Screen signals come in bursts and from inside Qt's own screen bookkeeping; one pass from
// the event loop afterwards sees the settled list.
void InUseOverlay::scheduleSync() {
  if (sync_pending_ || !screen_observer_) return;
  sync_pending_ = true;
  QTimer::singleShot(0, screen_observer_.get(), [this] {
    sync_pending_ = false;
    syncWindows(false);
  });
}

void InUseOverlay::syncWindows(bool animated) {
  std::set<std::uint32_t> covered;
  for (QScreen* screen : QGuiApplication::screens()) {
    const auto id = screen_id_of_ ? screen_id_of_(*screen) : std::nullopt;
    if (!id || uncovered_.count(*id) || covered.count(*id)) continue;
    covered.insert(*id);
    auto it = windows_.find(*id);
    if (it != windows_.end()) {
      QQuickView* view = it->second;
      if (view->screen() != screen) view->setScreen(screen);
      view->setGeometry(screen->geometry());
      view->show();
      view->raise();
      continue;
    }
    windows_[*id] = makeWindow(*screen, animated);
  }
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (covered.count(it->first)) {
      ++it;
      continue;
    }
    retire(it->second);
    it = windows_.erase(it);
  }
}

QQuickView* InUseOverlay::makeWindow(QScreen& screen, bool animated) {
  auto* view = new QQuickView(engine_.get(), nullptr);
  view->setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint |
                 Qt::WindowDoesNotAcceptFocus);
  // A window made during an away hold takes clicks from the start.
  view->setFlag(Qt::WindowTransparentForInput, !status_.held_until->has_value());
  view->setColor(Qt::black);
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->setInitialProperties({{"viewerName", QString::fromStdString(viewer_name_)},
                              {"status", QVariant::fromValue(static_cast<QObject*>(status_qml_.get()))},
                              {"hasIcon", !QGuiApplication::windowIcon().isNull()}});
  view->setSource(QUrl(QStringLiteral("qrc:/kv/machine/InUseView.qml")));
  view->setScreen(&screen);
  view->setGeometry(screen.geometry());
  view->setOpacity(animated ? 0.0 : 1.0);
  view->show();
  view->raise();
  if (animated) fade(view, 0.0, 1.0, kFadeInSeconds, nullptr);
  return view;
}

// Orders a window out and lets it go once the event loop is back (it may be the window whose
// view is running the code that got here).
void InUseOverlay::retire(QQuickView* view) {
  view->hide();
  view->deleteLater();
  keepTrack(view);
}

void InUseOverlay::keepTrack(QQuickView* view) {
  std::erase_if(*retired_, [](const QPointer<QQuickView>& gone) { return gone.isNull(); });
  retired_->emplace_back(view);
}

void InUseOverlay::showAwayHold(Date until) {
  status_.held_until = until;
  setTakesClicks(true);
}

void InUseOverlay::clearAwayHold() {
  status_.held_until = std::nullopt;
  setTakesClicks(false);
}

void InUseOverlay::setTakesClicks(bool takes) {
  for (auto& [id, view] : windows_) view->setFlag(Qt::WindowTransparentForInput, !takes);
}

void InUseOverlay::hide(bool animated) {
  status_.held_until = std::nullopt;
  screen_observer_.reset();  // disconnects everything it observed, a pending pass included
  watched_screens_.clear();
  sync_pending_ = false;
  std::vector<QQuickView*> leaving;
  for (auto& [id, view] : windows_) leaving.push_back(view);
  windows_.clear();
  uncovered_.clear();
  if (!animated || leaving.empty()) {
    for (QQuickView* view : leaving) retire(view);
    return;
  }
  for (QQuickView* view : leaving) {
    keepTrack(view);  // gone with the overlay should it go first
    QPointer<QQuickView> guard(view);
    fade(view, view->opacity(), 0.0, kFadeOutSeconds, [guard] {
      if (!guard) return;
      guard->hide();
      guard->deleteLater();
    });
  }
}

void InUseOverlay::uncover(std::uint32_t display_id) {
  uncovered_.insert(display_id);
  auto it = windows_.find(display_id);
  if (it == windows_.end()) return;
  retire(it->second);
  windows_.erase(it);
}

std::vector<std::uint32_t> InUseOverlay::coveredDisplays() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, view] : windows_) ids.push_back(id);
  return ids;
}

QQuickWindow* InUseOverlay::window(std::uint32_t display_id) const {
  auto it = windows_.find(display_id);
  return it == windows_.end() ? nullptr : it->second;
}

}  // namespace kv::machine
