#pragma once

// The host on a desktop: the host session (the same services as the headless host), the
// updater on the release feed, the main window and, where the desktop has one, a tray entry
// whose symbol follows the session. Status lines still go to `print`, as the headless host's.
//
// Start-up order: the fonts are registered and crash reporting is set up by the caller
// (main), before open() builds the session; start() then shows the window.
//
// Quitting (the tray's "Quit Kestrelvane", a termination signal, or the application ending)
// stops sharing with "Sharing stopped" and puts local input and the pointer back, once.

#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session/permission_guide.h"
#include "platform/browser_opener.h"
#include "app/shell/host_shell.h"
#include "app/shell/update_controller_feed.h"

class QSystemTrayIcon;
class QMenu;
class QMessageBox;

namespace kv::ui {
class AppUpdater;
class MainInterface;
class MenuBarPanelWindow;
}  // namespace kv::ui
namespace kv::backend {
class HttpClientQt;
}

namespace kv::shell {

class DesktopApp {
 public:
  struct Options {
    HostShell::Options shell;
    std::filesystem::path resources;
    // The release feed; nothing: updates are off.
    std::optional<std::string> feed_url;
    // Opens web pages: false when the browser could not start; the function it is given runs
    // later when the browser started and then did not open the page. By default the desktop's
    // browser (platform::BrowserOpener).
    std::function<bool(const QUrl&, std::function<void()>)> open_url;
    // Whether to add the tray entry when the desktop has a tray.
    bool use_tray = true;
    // The network panel's check; nothing: the shell's (tests tell the two callers apart).
    peer::PeerServices::NetworkChecker panel_network_check;
  };

  static std::unique_ptr<DesktopApp> open(platform::RunLoop& loop, Options options,
                                          std::function<void(const std::string&)> print, std::string& error);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Prints the session's status line and shows the main window (and the tray entry).
  void start();
  // Stops sharing and asks the owner to quit (on_quit).
  void quit();
  // Runs once, when the application is about to end however it ends.
  void shutDown();

  // The owner leaves its event loop.
  std::function<void()> on_quit;

  HostShell& shell() { return *shell_; }
  ui::AppUpdater& updater() { return *updater_; }
  ui::MainInterface& interface() { return *interface_; }
  FeedUpdateController* feed() { return feed_; }
  QSystemTrayIcon* tray() { return tray_.get(); }
  // The window in which the last check's result is shown; null before any.
  QMessageBox* updateWindow() { return update_window_.get(); }
  // The menu-bar panel: opened by the tray icon and by the main window's menu.
  ui::MenuBarPanelWindow& panel() { return *panel_; }
  // Opens the panel at the tray icon when the desktop tells where it is, else at the pointer
  // (`at_pointer`), else in the screen's top-right corner.
  void openPanel(bool at_pointer);
  // The permission guide the host's permission requests show.
  session::PermissionGuide& permissionGuide() { return *guide_; }

 private:
  DesktopApp() = default;

  void updateTrayIcon();
  void showUpdateResult(const FeedUpdateController::Result& result);

  std::function<void(const std::string&)> print_;
  std::filesystem::path resources_;
  std::unique_ptr<platform::BrowserOpener> browser_;
  std::function<bool(const QUrl&, std::function<void()>)> open_url_;
  std::unique_ptr<backend::HttpClientQt> http_;
  std::unique_ptr<HostShell> shell_;
  FeedUpdateController* feed_ = nullptr;
  std::unique_ptr<ui::AppUpdater> updater_;
  std::unique_ptr<ui::MainInterface> interface_;
  std::unique_ptr<QMenu> tray_menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMessageBox> update_window_;
  std::unique_ptr<ui::MenuBarPanelWindow> panel_;
  std::unique_ptr<session::GuideDesktopX11> guide_desktop_;
  std::unique_ptr<session::PermissionGuide> guide_;
  std::vector<platform::Subscription> subscriptions_;
  bool shut_down_ = false;
};

}  // namespace kv::shell
