#include "app/interface/interface_window.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>
#include <QVariant>

#include "app/interface/kit.h"
#include "platform/log.h"

// Generated with the interface's QML module.
void qml_register_types_kv_interface();

namespace kv::ui {

namespace {

QByteArray modelKey(const QMetaObject& type) { return QByteArray("kv.model.") + type.className(); }

}  // namespace

void setWindowModel(QQmlEngine& engine, QObject* model) {
  QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
  engine.setProperty(modelKey(*model->metaObject()), QVariant::fromValue(model));
}

QObject* windowModel(QQmlEngine* engine, const QMetaObject& type) {
  QObject* model = engine ? engine->property(modelKey(type)).value<QObject*>() : nullptr;
  if (!model) platform::logError("interface", "no {} was given to this window", type.className());
  return model;
}

void registerInterfaceTypes() {
  static const bool registered = [] {
    qml_register_types_kv_interface();
    return true;
  }();
  (void)registered;
}

InterfaceWindow::InterfaceWindow(const std::filesystem::path& resources, std::initializer_list<QObject*> models) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  kit_ = std::make_unique<Kit>(screen ? screen->logicalDotsPerInch() : 96.0);
  engine_ = std::make_unique<QQmlApplicationEngine>();
  kit_->install(*engine_, resources);
  for (QObject* model : models) setWindowModel(*engine_, model);
  QObject::connect(engine_.get(), &QQmlApplicationEngine::warnings, [](const QList<QQmlError>& warnings) {
    for (const auto& warning : warnings) platform::logWarning("interface", "{}", warning.toString().toStdString());
  });
}

InterfaceWindow::~InterfaceWindow() {
  engine_.reset();  // the views go before the kit they draw with
}

bool InterfaceWindow::load(const QString& file, const char* what) {
  engine_->load(QUrl("qrc:/kv/interface/" + file));
  const auto roots = engine_->rootObjects();
  window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
  if (!window_) platform::logError("interface", "{} could not be loaded", what);
  return window_ != nullptr;
}

QQmlEngine& InterfaceWindow::engine() { return *engine_; }

}  // namespace kv::ui
