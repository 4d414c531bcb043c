#pragma once

// The main window: a QML engine with the kit and the view models of one host session and one
// updater, and the window "Kestrelvane" built from MainWindow.qml. Main thread only; the
// session and the updater outlive it.

#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/date.h"
#include "platform/defaults.h"
#include "transport/signalling/network_report.h"

class QQuickWindow;

namespace kv::session {
class HostSession;
}

namespace kv::ui {

class AppUpdater;
class InterfaceWindow;
class SessionViewModel;
class AccountViewModel;
class PermissionsViewModel;
class UpdaterViewModel;
class RootViewModel;
class SignInViewModel;
class NetworkViewModel;
class SignedInViewModel;

class MainInterface {
 public:
  struct Options {
    std::filesystem::path resources;              // fonts and symbols (appResourcesDir())
    std::function<Date()> clock;                  // the wall clock the views measure against
    // Opens a web page in the user's browser: false when the browser could not start; the
    // function it is given runs later when the browser started and then did not open the page.
    std::function<bool(const QUrl&, std::function<void()>)> open_url;
    // The network panel's check of this machine (answers on the main thread) and the user
    // defaults that hold the usage-statistics opt-in.
    std::function<void(double timeout, std::function<void(signalling::NetworkReport)> done)> network_check;
    platform::Defaults* defaults = nullptr;
  };

  MainInterface(session::HostSession& session, AppUpdater& updater, Options options);
  ~MainInterface();
  MainInterface(const MainInterface&) = delete;
  MainInterface& operator=(const MainInterface&) = delete;

  // Nothing when the views could not be loaded (the engine's errors are logged).
  QQuickWindow* window() const { return window_; }
  // Opens the window, or brings it forward; the first time also reloads the display list.
  void show();

  RootViewModel& root() { return *root_; }
  SessionViewModel& sessionModel() { return *session_model_; }
  SignInViewModel& signInModel() { return *sign_in_model_; }
  NetworkViewModel& networkModel() { return *network_model_; }
  SignedInViewModel& signedInModel() { return *signed_in_model_; }

 private:
  session::HostSession& session_;
  std::unique_ptr<SessionViewModel> session_model_;
  std::unique_ptr<AccountViewModel> account_model_;
  std::unique_ptr<PermissionsViewModel> permissions_model_;
  std::unique_ptr<UpdaterViewModel> updater_model_;
  std::unique_ptr<RootViewModel> root_;
  std::unique_ptr<SignInViewModel> sign_in_model_;
  std::unique_ptr<NetworkViewModel> network_model_;
  std::unique_ptr<SignedInViewModel> signed_in_model_;
  std::unique_ptr<InterfaceWindow> view_;
  QQuickWindow* window_ = nullptr;
  bool shown_once_ = false;
};

}  // namespace kv::ui
