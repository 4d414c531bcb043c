#pragma once

// The permission guide's panel: a frameless floating window showing PermissionGuide.qml over
// the guide (session/permission_guide.h). The guide makes one with makePermissionGuidePanel()
// each time it shows and destroys it when it closes. Main thread only.

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/interface/interface_window.h"
#include "app/session/permission_guide.h"

namespace kv::ui {

// The view's face of the guide: its texts (presenters in permission_guide.h) and actions.
class PermissionGuideModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Guide)
  QML_SINGLETON
  Q_PROPERTY(bool allowed READ allowed NOTIFY changed)
  Q_PROPERTY(bool hasApp READ hasApp NOTIFY changed)
  Q_PROPERTY(QString appUrl READ appUrl NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString stateSymbol READ stateSymbol NOTIFY changed)
  Q_PROPERTY(bool showsOpenApplications READ showsOpenApplications NOTIFY changed)

 public:
  static PermissionGuideModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<PermissionGuideModel>(engine); }
  // `open_url` opens a folder in the desktop's file manager.
  PermissionGuideModel(session::PermissionGuide& guide, std::function<void(const QUrl&)> open_url,
                       QObject* parent = nullptr);

  bool allowed() const;
  bool hasApp() const;
  QString appUrl() const;  // a file URL; "" without an installed copy
  QString title() const;
  QString subtitle() const;
  QString stateSymbol() const;
  bool showsOpenApplications() const;

  Q_INVOKABLE void close();
  Q_INVOKABLE void setDragging(bool dragging);
  // Whether the installed copy is still there to be dragged.
  Q_INVOKABLE bool canDrag() const;
  // Opens the Applications folder (~/Applications).
  Q_INVOKABLE void openApplicationsFolder();

 Q_SIGNALS:
  void changed();

 private:
  session::PermissionGuide& guide_;
  std::function<void(const QUrl&)> open_url_;
  std::vector<platform::Subscription> subscriptions_;
};

// A panel factory for PermissionGuide: windows drawn with the kit from `resources`.
session::PermissionGuide::PanelFactory permissionGuidePanels(std::filesystem::path resources,
                                                             std::function<void(const QUrl&)> open_url);

}  // namespace kv::ui
