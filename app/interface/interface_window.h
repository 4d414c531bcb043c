#pragma once

// One window of the interface: a QML engine of its own with the kit, the models its views read,
// and the window built from one file of the interface's QML module (qml/). The views reach each
// model as a QML singleton named in the model's class (`Session`, `Panel`, ...); every engine
// carries its own instances, so several windows (and tests) may live side by side. The engine's
// warnings go to the log. Main thread only; the models outlive the window.

#include <QObject>
#include <QString>
#include <filesystem>
#include <initializer_list>
#include <memory>

class QJSEngine;
class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;

namespace kv::ui {

class Kit;

// Makes `model` the instance of its class's QML singleton in `engine`; until the engine goes,
// the model must stay (it remains the caller's to delete).
void setWindowModel(QQmlEngine& engine, QObject* model);
// The instance set for `type` in `engine`; nothing (and an error in the log) when none was.
QObject* windowModel(QQmlEngine* engine, const QMetaObject& type);
// A model's singleton factory: `static T* create(QQmlEngine* e, QJSEngine*) { return windowModel<T>(e); }`.
template <typename T>
T* windowModel(QQmlEngine* engine) {
  return static_cast<T*>(windowModel(engine, T::staticMetaObject));
}

// Registers the interface's QML types (the views and the models' singletons); once per process.
void registerInterfaceTypes();

// A QObject so that a window closed from one of its own handlers can go with deleteLater().
class InterfaceWindow : public QObject {
 public:
  // The kit at the first screen's DPI, its symbols and fonts from `resources`, and `models`.
  InterfaceWindow(const std::filesystem::path& resources, std::initializer_list<QObject*> models);
  ~InterfaceWindow() override;
  InterfaceWindow(const InterfaceWindow&) = delete;
  InterfaceWindow& operator=(const InterfaceWindow&) = delete;

  // Builds the window from `file` of the interface's views ("MainWindow.qml"); false, with the
  // engine's errors and "<what> could not be loaded" in the log, when it has no window.
  bool load(const QString& file, const char* what);

  QQmlEngine& engine();
  // Nothing before a successful load().
  QQuickWindow* window() const { return window_; }

 private:
  std::unique_ptr<Kit> kit_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace kv::ui
