/*
 * Builds the desktop host around a HostShell and wires its windows together. open() creates the
 * pieces in dependency order: the URL opener, the shell, the optional feed updater, the main
 * interface, the menu-bar panel, the permission guide and the optional tray. Their callbacks
 * capture the raw DesktopApp pointer, so the object must stay where open() puts it. Any failure
 * returns null with `error` set. The destructor first clears the callbacks the session holds into
 * this object, then destroys the windows before the updater and shell they refer to.
 */
#include "app/shell/desktop_app.h"

#include <algorithm>

#include <QAction>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>

#include "app/interface/app_updater.h"
#include "app/interface/control_accessibility.h"
#include "app/interface/kit.h"
#include "app/interface/last_press_watch.h"
#include "app/interface/main_interface.h"
#include "app/interface/menu_bar_panel_view.h"
#include "app/interface/permission_guide_view.h"
#include "app/session/host_permissions.h"
#include "app/shell/install_location.h"
#include "app/shell/self_relaunch.h"
#include "platform/log.h"
#include "platform/user_directories.h"
#include "app/interface/presenters.h"
#include "app/interface/view_models.h"
#include "app/shell/update_controller_feed.h"
#include "transport/backend/app_info.h"
#include "transport/backend/http_client_qt.h"
#include "transport/backend/update_gate.h"
#include "transport/signalling/network_check.h"

namespace kv::shell {
namespace {

// The update result's narrowest width: its sentences on a line or two.
constexpr int kUpdateWindowMinimumWidth = 420;

}  // namespace

std::unique_ptr<DesktopApp> DesktopApp::open(platform::RunLoop& loop, Options options,
                                             std::function<void(const std::string&)> print, std::string& error) {
  // Plain new rather than make_unique, because the constructor is private.
  std::unique_ptr<DesktopApp> app(new DesktopApp);
  app->resources_ = options.resources;
  app->print_ = print;
  if (options.open_url) {
    app->open_url_ = std::move(options.open_url);
  } else {
    app->browser_ = std::make_unique<platform::BrowserOpener>();
    // The default opener tells two failures apart: a browser that cannot start makes it return
    // false at once, while one that starts and then fails to open the page logs and runs `refused`
    // later.
    app->open_url_ = [browser = app->browser_.get()](const QUrl& url, std::function<void()> refused) {
      const std::string page = url.toString().toStdString();
      std::string why_not;
      const bool started = browser->open(
          page,
          [page, refused = std::move(refused)](const std::string& cause) {
            platform::logWarning("interface", "the browser did not open {}: {}", page, cause);
            if (refused) refused();
          },
          why_not);
      if (!started) platform::logWarning("interface", "cannot start \"{}\" to open {}: {}", browser->opener(), page, why_not);
      return started;
    };
  }
  // The service config, the defaults pointer and the network check are taken from options.shell
  // here, before HostShell::open below moves it away.
  const backend::ServiceConfig config = options.shell.service_config;
  platform::Defaults* defaults = options.shell.defaults ? options.shell.defaults : &platform::standardDefaults();
  // The network panel checks with the same check as the peer.
  auto network_check = options.panel_network_check ? options.panel_network_check : options.shell.network_check;
  if (!network_check) {
    // Captures the loop by reference, so the loop must outlive every check the interface starts.
    network_check = [&loop](double timeout, std::function<void(signalling::NetworkReport)> done) {
      signalling::NetworkCheck::run(loop, signalling::NetworkCheck::defaultOptions(timeout), std::move(done));
    };
  }
  // `print` can be moved here because app->print_ already holds its own copy.
  app->shell_ = HostShell::open(loop, std::move(options.shell), std::move(print), error);
  if (!app->shell_) return nullptr;
  DesktopApp* self = app.get();
  // The shell's quit (a termination signal) reaches the owner through on_quit, read when it runs,
  // so the owner may set on_quit after open() returns.
  app->shell_->on_quit = [self] {
    if (self->on_quit) self->on_quit();
  };

  const backend::AppInfo info = backend::AppInfo::current();
  std::unique_ptr<FeedUpdateController> feed;
  // Without a feed URL there is no HTTP client, feed_ stays null, the updater gets no controller
  // and the tray gets no check entry.
  if (options.feed_url) {
    app->http_ = std::make_unique<backend::HttpClientQt>(config.ca_file);
    feed = std::make_unique<FeedUpdateController>(loop, *app->http_, *defaults, *options.feed_url,
                                                  backend::UpdateGate::parseBuildNumber(info.build.value_or("")));
    feed->on_result = [self](const FeedUpdateController::Result& result) { self->showUpdateResult(result); };
    // feed_ is only a view; the next line moves ownership into the updater, which keeps the
    // controller alive.
    app->feed_ = feed.get();
  }
  app->updater_ = std::make_unique<ui::AppUpdater>(std::move(feed), info.short_version, info.build);

  ui::MainInterface::Options views;
  views.resources = app->resources_;
  views.clock = [&loop] { return loop.now(); };
  views.open_url = app->open_url_;
  views.network_check = std::move(network_check);
  views.defaults = defaults;
  app->interface_ = std::make_unique<ui::MainInterface>(app->shell_->host(), *app->updater_, std::move(views));
  // The shell is already open here, so returning null destroys the app and the shell through the
  // destructor.
  if (!app->interface_->window()) {
    error = "the main window could not be loaded";
    return nullptr;
  }
  ui::installControlAccessibility();
  ui::MenuBarPanelWindow::Options panel;
  panel.resources = app->resources_;
  panel.clock = [&loop] { return loop.now(); };
  panel.on_show = [self] { self->interface_->show(); };
  panel.on_quit = [self] { self->quit(); };
  app->panel_ = std::make_unique<ui::MenuBarPanelWindow>(app->shell_->host(), *app->updater_, std::move(panel));
  // The main window's menu opens the panel at the tray icon when its place is known, else in the
  // corner, never at the pointer.
  QObject::connect(&app->interface_->root(), &ui::RootViewModel::menuBarPanelRequested, [self] { self->openPanel(false); });

  app->guide_desktop_ = std::make_unique<session::GuideDesktopX11>();
  app->guide_ = std::make_unique<session::PermissionGuide>(
      loop, *app->guide_desktop_, ui::permissionGuidePanels(app->resources_, [self](const QUrl& url) { self->open_url_(url, {}); }), [] {
        InstallFilesLinux files;
        const auto copy = installedCopy(
            InstallLocation{platform::homeDirectory(), QCoreApplication::applicationDirPath().toStdString()}, files);
        return copy ? std::optional<std::string>(copy->string()) : std::nullopt;
      });
  app->shell_->host().permissions().show_guide = [self](session::PermissionGuideKind kind, std::function<bool()> check) {
    self->guide_->show(kind, std::move(check));
  };
  // A new device of the account asking to pair brings the window forward.
  app->shell_->host().on_attention_requested = [self] { self->interface_->show(); };
  // The relaunch is marked as requested before quitting, so the mark is already set when quit()
  // reaches the owner.
  app->shell_->host().permissions().reopen = [self] {
    SelfRelaunch::markRequested();
    self->quit();
  };

  // The tray is built only when asked for and when the desktop has one; without it tray_ stays
  // null, and start, openPanel and updateTrayIcon skip it.
  if (options.use_tray && QSystemTrayIcon::isSystemTrayAvailable()) {
    app->tray_menu_ = std::make_unique<QMenu>();
    QObject::connect(app->tray_menu_->addAction("Open Kestrelvane"), &QAction::triggered,
                     [self] { self->interface_->show(); });
    if (app->feed_) {
      QAction* check = app->tray_menu_->addAction("Check for Updates\u2026");
      // Starts from the updater's current can_check; the subscription, held in subscriptions_,
      // keeps the action in step until the destructor drops it before the updater goes.
      check->setEnabled(app->updater_->can_check.get());
      QObject::connect(check, &QAction::triggered, [self] { self->updater_->checkForUpdates(); });
      app->subscriptions_.push_back(app->updater_->can_check.subscribe([check](const bool& can) { check->setEnabled(can); }));
    }
    app->tray_menu_->addSeparator();
    QObject::connect(app->tray_menu_->addAction("Quit Kestrelvane"), &QAction::triggered, [self] { self->quit(); });
    app->tray_ = std::make_unique<QSystemTrayIcon>();
    app->tray_->setToolTip("Kestrelvane");
    app->tray_->setContextMenu(app->tray_menu_.get());
    QObject::connect(app->tray_.get(), &QSystemTrayIcon::activated, [self](QSystemTrayIcon::ActivationReason reason) {
      // Only a plain click opens the panel, at the icon when the tray reports its geometry, else
      // at the pointer.
      if (reason == QSystemTrayIcon::Trigger) self->openPanel(true);
    });
    QObject::connect(&app->interface_->root(), &ui::RootViewModel::changed, [self] { self->updateTrayIcon(); });
    app->updateTrayIcon();
    // The tray keeps the application when its window is closed.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  return app;
}

DesktopApp::~DesktopApp() {
  // Subscriptions go first, so that no callback runs into a member being destroyed.
  subscriptions_.clear();
  // shell_ is null when HostShell::open failed, and then the session callbacks were never set.
  if (shell_) {
    shell_->host().permissions().show_guide = nullptr;
    shell_->host().permissions().reopen = nullptr;
    shell_->host().on_attention_requested = nullptr;
  }
  // The guide, panel, update box and tray go before the interface, the updater and the shell they
  // were built on; the shell goes last.
  guide_.reset();
  panel_.reset();
  update_window_.reset();
  tray_.reset();
  tray_menu_.reset();
  interface_.reset();
  updater_.reset();
  shell_.reset();
}

void DesktopApp::start() {
  print_("status: " + shell_->host().state.get());
  interface_->show();
  if (tray_) tray_->show();
}

void DesktopApp::shutDown() {
  // Both quit() and the owner at the application's end reach this, and the flag stops the session
  // only once.
  if (shut_down_) return;
  shut_down_ = true;
  shell_->shutDown();
}

void DesktopApp::quit() {
  shutDown();
  if (on_quit) on_quit();
}

void DesktopApp::openPanel(bool at_pointer) {
  std::optional<ui::PanelRect> icon;
  if (tray_) {
    const QRect place = tray_->geometry();
    // A tray whose geometry is invalid or zero-sized leaves icon empty, so the panel falls back to
    // the pointer or to the corner.
    if (place.isValid() && !place.isEmpty()) icon = ui::PanelRect{double(place.x()), double(place.y()), double(place.width()), double(place.height())};
  }
  std::optional<ui::PanelPoint> pointer;
  if (at_pointer) pointer = ui::PanelPoint{double(QCursor::pos().x()), double(QCursor::pos().y())};
  panel_->open(icon, pointer);
}

void DesktopApp::updateTrayIcon() {
  if (!tray_) return;
  const QString symbol = interface_->root().traySymbol();
  tray_->setIcon(QIcon(QPixmap::fromImage(ui::renderSymbol(resources_ / "icons", symbol, Qt::white, QSize(44, 44)))));
}

void DesktopApp::showUpdateResult(const FeedUpdateController::Result& result) {
  // Each result replaces the previous box, destroying it if it is still open.
  update_window_ = std::make_unique<QMessageBox>();
  QMessageBox& box = *update_window_;
  box.setObjectName("updateWindow");
  box.setWindowTitle("Software Update");
  const QString current = QString::fromStdString(updater_->version_text());
  switch (result.outcome) {
    case FeedUpdateController::Outcome::update_available: {
      const auto& release = *result.release;
      box.setText(QString("A new version of Kestrelvane is available: %1 (%2).")
                      .arg(QString::fromStdString(release.version))
                      .arg(release.build));
      box.setInformativeText("You have " + current + ".");
      QPushButton* download = box.addButton("Download", QMessageBox::AcceptRole);
      download->setObjectName("updateDownloadButton");
      box.addButton("Not Now", QMessageBox::RejectRole);
      // The download URL is copied into the lambda, so the button does not depend on `result`
      // after this call.
      QObject::connect(download, &QPushButton::clicked,
                       [this, url = QUrl(QString::fromStdString(release.download_url))] { open_url_(url, {}); });
      break;
    }
    case FeedUpdateController::Outcome::up_to_date:
      box.setText("You're up to date.");
      box.setInformativeText(current + " is the newest version of Kestrelvane.");
      box.addButton(QMessageBox::Ok);
      break;
    case FeedUpdateController::Outcome::failed:
      box.setText("Kestrelvane couldn't check for updates.");
      box.setInformativeText("Check your network connection, then try again.");
      box.addButton(QMessageBox::Ok);
      break;
  }
  // The window manager draws the title in a bar of its own, beside its buttons and in a font
  // of its own, and cuts it when the box is narrow: give the box room for the whole title
  // besides a width a short text reads well in.
  QFont title_font = box.font();
  title_font.setBold(true);
  // For example, a 120-pixel title gives 120*3/2+200 = 380, below the 420 minimum, so the spacer
  // is 420 wide; a 200-pixel title gives 500.
  const int title_room = QFontMetrics(title_font).horizontalAdvance(box.windowTitle()) * 3 / 2 + 200;
  // The spacer fills a new bottom row across every column; a box whose layout is not a grid is not
  // widened.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(std::max(kUpdateWindowMinimumWidth, title_room), 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  // The control that asked for the check (where the main window has the focus) gets it back
  // when the box closes, as a sheet gives it back: marked when the keyboard closed the box. The
  // main window takes the activation back first, which would leave the focus unmarked.
  QQuickWindow* window = interface_->window();
  // The item is remembered only when the main window was active; as a QPointer, an item destroyed
  // meanwhile reads as null.
  QPointer<QQuickItem> opener = window->isActive() ? window->activeFocusItem() : nullptr;
  // Records the last press, so the focus reason tells whether the keyboard or the mouse closed the
  // box.
  auto* watch = new ui::LastPressWatch(box);
  // The window is the connection's context, so the connection ends if the window is destroyed
  // first.
  QObject::connect(&box, &QDialog::finished, window, [window, opener, watch] {
    if (!opener || !opener->isVisible() || !window->isVisible()) return;
    const Qt::FocusReason reason = watch->focusReason();
    // A control the focus came back to with the activation keeps it; only its mark is set anew.
    const auto giveBack = [opener, reason] {
      if (!opener || !opener->isVisible()) return;
      if (opener->hasActiveFocus()) opener->setProperty("focusReason", reason);
      else opener->forceActiveFocus(reason);
    };
    if (window->isActive()) {
      giveBack();
      return;
    }
    // A one-shot helper owned by the window waits for the window's activation, gives the focus
    // back, then deletes itself, which also ends its connection.
    auto* activated = new QObject(window);
    QObject::connect(window, &QWindow::activeChanged, activated, [window, giveBack, activated] {
      if (!window->isActive()) return;
      giveBack();
      activated->deleteLater();
    });
    window->requestActivate();
  });
  // Non-modal, so the main window stays usable; the box lives on in update_window_ until the next
  // result or the app's end.
  box.setModal(false);
  box.show();
}

}  // namespace kv::shell
