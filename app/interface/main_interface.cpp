#include "app/interface/main_interface.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>

#include "app/interface/desktop_hero_view.h"
#include "app/interface/kit.h"
#include "app/interface/network_view_model.h"
#include "app/interface/sign_in_view_model.h"
#include "app/interface/signed_in_view_model.h"
#include "app/interface/view_models.h"
#include "app/session/host_session.h"
#include "platform/log.h"

namespace kv::ui {

MainInterface::MainInterface(session::HostSession& session, AppUpdater& updater, Options options) : session_(session) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  kit_ = std::make_unique<Kit>(screen ? screen->logicalDotsPerInch() : 96.0);
  session_model_ = std::make_unique<SessionViewModel>(session);
  account_model_ = std::make_unique<AccountViewModel>(session.account());
  permissions_model_ = std::make_unique<PermissionsViewModel>(session.permissions());
  sign_in_model_ = std::make_unique<SignInViewModel>(session, options.clock, options.open_url);
  network_model_ = std::make_unique<NetworkViewModel>(
      session, options.defaults ? *options.defaults : platform::standardDefaults(), options.network_check, options.clock);
  signed_in_model_ = std::make_unique<SignedInViewModel>(session, SignedInViewModel::Options{options.clock, {}, {}, {}});
  updater_model_ = std::make_unique<UpdaterViewModel>(updater, std::move(options.clock), std::move(options.open_url));
  root_ = std::make_unique<RootViewModel>(session);

  engine_ = std::make_unique<QQmlApplicationEngine>();
  registerDesktopHero();
  kit_->install(*engine_, options.resources);
  // What Qt draws as widgets (the update result's message box) follows the window's dark look.
  QGuiApplication::setPalette(windowPalette());
  QQmlContext* context = engine_->rootContext();
  context->setContextProperty("session", session_model_.get());
  context->setContextProperty("account", account_model_.get());
  context->setContextProperty("permissions", permissions_model_.get());
  context->setContextProperty("updater", updater_model_.get());
  context->setContextProperty("root", root_.get());
  context->setContextProperty("signIn", sign_in_model_.get());
  context->setContextProperty("network", network_model_.get());
  context->setContextProperty("signedInModel", signed_in_model_.get());
  installSignedInImages(*engine_, *signed_in_model_);
  QObject::connect(engine_.get(), &QQmlApplicationEngine::warnings, [](const QList<QQmlError>& warnings) {
    for (const auto& warning : warnings) platform::logWarning("interface", "{}", warning.toString().toStdString());
  });
  engine_->load(QUrl("qrc:/kv/interface/MainWindow.qml"));
  if (!engine_->rootObjects().isEmpty()) window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  if (!window_) platform::logError("interface", "the main window could not be loaded");
}

MainInterface::~MainInterface() {
  // The views go before the models they bind to.
  engine_.reset();
}

void MainInterface::show() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
  if (!shown_once_) {
    shown_once_ = true;
    updater_model_->reload();
    session_.refreshDisplays();
    signed_in_model_->refreshWallpaper();
  }
}

}  // namespace kv::ui
