#pragma once

// The menu-bar panel as a window of its own: a small frameless window over the desktop that the
// tray icon, the main window's menu and tests can all open. MenuBarPanelModel is its QML face:
// it reads a PanelInput (from the host session and the updater in the product, from anything in
// tests), decides every text through menu_bar_panel.h and hands the actions to `perform`.
// Main thread only.

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariantList>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/interface/interface_window.h"
#include "app/interface/menu_bar_panel.h"
#include "platform/published.h"

class QQuickWindow;

namespace kv::session {
class HostSession;
}

namespace kv::ui {

class AppUpdater;

class MenuBarPanelModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Panel)
  QML_SINGLETON
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QColor dotColor READ dotColor NOTIFY changed)
  Q_PROPERTY(QString card READ card NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QVariantList actions READ actions NOTIFY changed)

 public:
  static MenuBarPanelModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<MenuBarPanelModel>(engine); }
  // `read` gives the state now; `clock` the wall clock the countdown measures against.
  MenuBarPanelModel(std::function<PanelInput()> read, std::function<Date()> clock,
                    std::function<void(PanelAction)> perform, QObject* parent = nullptr);

  QString statusText() const;
  QColor dotColor() const;
  // "none", "streaming" or "held".
  QString card() const;
  // Each: symbol, label, value.
  QVariantList rows() const;
  // Each: name, title, symbol, enabled.
  QVariantList actions() const;

  // Re-reads the state (the owner calls it on every change it observes).
  Q_INVOKABLE void refresh();
  // The held card's once-a-second redraw.
  Q_INVOKABLE void tick() { refresh(); }
  // Runs the action of that name ("show", "quit", ...); unknown or disabled ones do nothing.
  Q_INVOKABLE void trigger(const QString& name);

 Q_SIGNALS:
  void changed();
  // After an action that brings the main window forward: the panel steps aside.
  void dismiss();

 private:
  std::function<PanelInput()> read_;
  std::function<Date()> clock_;
  std::function<void(PanelAction)> perform_;
  PanelInput input_;
};

// What the panel reads of the host session and the updater.
PanelInput panelInputOf(const session::HostSession& session, const AppUpdater& updater);

class MenuBarPanelWindow {
 public:
  struct Options {
    std::filesystem::path resources;
    std::function<Date()> clock;
    std::function<void()> on_show;  // brings the main window forward
    std::function<void()> on_quit;  // asks the application to end (sharing is stopped first)
  };

  // Over the product's session and updater (both outlive this).
  MenuBarPanelWindow(session::HostSession& session, AppUpdater& updater, Options options);
  // Over any state and actions (tests).
  MenuBarPanelWindow(std::function<PanelInput()> read, std::function<void(PanelAction)> perform, Options options);
  ~MenuBarPanelWindow();
  MenuBarPanelWindow(const MenuBarPanelWindow&) = delete;
  MenuBarPanelWindow& operator=(const MenuBarPanelWindow&) = delete;

  // Opens the panel at the tray icon's place when known, else at the pointer, else in the
  // screen's top-right corner.
  void open(const std::optional<PanelRect>& icon = std::nullopt, const std::optional<PanelPoint>& pointer = std::nullopt);
  void close();
  bool isOpen() const;

  QQuickWindow* window() const { return window_; }
  MenuBarPanelModel& model() { return *model_; }

 private:
  void load(const std::filesystem::path& resources);

  std::unique_ptr<MenuBarPanelModel> model_;
  std::unique_ptr<InterfaceWindow> view_;
  QQuickWindow* window_ = nullptr;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace kv::ui
