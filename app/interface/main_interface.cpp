#include "app/interface/main_interface.h"

#include <QGuiApplication>
#include <QQuickWindow>

#include "app/interface/interface_window.h"
#include "app/interface/kit.h"
#include "app/interface/network_view_model.h"
#include "app/interface/sign_in_view_model.h"
#include "app/interface/signed_in_view_model.h"
#include "app/interface/view_models.h"
#include "app/session/host_session.h"

namespace kv::ui {

MainInterface::MainInterface(session::HostSession& session, AppUpdater& updater, Options options) : session_(session) {
  session_model_ = std::make_unique<SessionViewModel>(session);
  account_model_ = std::make_unique<AccountViewModel>(session.account());
  permissions_model_ = std::make_unique<PermissionsViewModel>(session.permissions());
  sign_in_model_ = std::make_unique<SignInViewModel>(session, options.clock, options.open_url);
  network_model_ = std::make_unique<NetworkViewModel>(
      session, options.defaults ? *options.defaults : platform::standardDefaults(), options.network_check, options.clock);
  signed_in_model_ = std::make_unique<SignedInViewModel>(session, SignedInViewModel::Options{options.clock, {}, {}, {}});
  updater_model_ = std::make_unique<UpdaterViewModel>(
      updater, std::move(options.clock), [open = std::move(options.open_url)](const QUrl& url) { open(url, {}); });
  root_ = std::make_unique<RootViewModel>(session);

  view_ = std::make_unique<InterfaceWindow>(
      options.resources, std::initializer_list<QObject*>{session_model_.get(), account_model_.get(), permissions_model_.get(),
                                                          updater_model_.get(), root_.get(), sign_in_model_.get(),
                                                          network_model_.get(), signed_in_model_.get()});
  // What Qt draws as widgets (the update result's message box) follows the window's dark look.
  QGuiApplication::setPalette(windowPalette());
  installSignedInImages(view_->engine(), *signed_in_model_);
  view_->load("MainWindow.qml", "the main window");
  window_ = view_->window();
  if (window_) root_->watchPresses(*window_);
}

MainInterface::~MainInterface() {
  // The views go before the models they bind to.
  view_.reset();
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
