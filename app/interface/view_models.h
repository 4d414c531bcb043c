#pragma once

// The QML face of the host's observed objects. Each view model wraps the real object, re-reads
// it on every change it publishes (one `changed` signal per model) and passes the views'
// actions to its operations; every text and decision comes from presenters.h. Main thread only.

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <vector>

#include "app/interface/app_updater.h"
#include "app/interface/interface_window.h"
#include "app/interface/last_press_watch.h"
#include "platform/date.h"
#include "platform/published.h"

namespace kv::session {
class HostSession;
class HostPermissions;
}  // namespace kv::session
namespace kv::backend {
class AccountService;
}

namespace kv::ui {

// The host session: the stream settings and the state the root view chooses by.
class SessionViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Session)
  QML_SINGLETON
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY changed)
  Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY changed)
  Q_PROPERTY(bool isHosting READ isHosting NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QStringList displayOptions READ displayOptions NOTIFY changed)
  Q_PROPERTY(int displayIndex READ displayIndex NOTIFY changed)
  Q_PROPERTY(QStringList frameRateOptions READ frameRateOptions CONSTANT)
  Q_PROPERTY(int frameRateIndex READ frameRateIndex NOTIFY changed)
  Q_PROPERTY(QStringList resolutionOptions READ resolutionOptions CONSTANT)
  Q_PROPERTY(int resolutionIndex READ resolutionIndex NOTIFY changed)
  Q_PROPERTY(double settingsOpacity READ settingsOpacity NOTIFY changed)
  Q_PROPERTY(QString invitationUrl READ invitationUrl NOTIFY changed)
  Q_PROPERTY(QString pendingPeer READ pendingPeer NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)

 public:
  static SessionViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<SessionViewModel>(engine); }
  explicit SessionViewModel(session::HostSession& session, QObject* parent = nullptr);

  bool updateRequired() const;
  bool isStreaming() const;
  bool isHosting() const;
  QString state() const;
  QStringList displayOptions() const;
  int displayIndex() const;
  QStringList frameRateOptions() const;
  int frameRateIndex() const;
  QStringList resolutionOptions() const;
  int resolutionIndex() const;
  double settingsOpacity() const;
  // "" while absent.
  QString invitationUrl() const;
  QString pendingPeer() const;
  QString errorMessage() const;

  Q_INVOKABLE void startHosting();
  Q_INVOKABLE void approvePendingRequest();
  Q_INVOKABLE void declinePendingRequest();

  // The pickers' choices, by option index; an index out of range changes nothing.
  Q_INVOKABLE void chooseDisplay(int index);
  Q_INVOKABLE void chooseFrameRate(int index);
  Q_INVOKABLE void chooseResolution(int index);
  Q_INVOKABLE void refreshDisplays();
  // Ends whatever is shared with "Sharing stopped".
  Q_INVOKABLE void stopSharing();

  session::HostSession& session() { return session_; }

 Q_SIGNALS:
  void changed();

 private:
  session::HostSession& session_;
  std::vector<platform::Subscription> subscriptions_;
};

// The account service: who is signed in, and signing out.
class AccountViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Account)
  QML_SINGLETON
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString avatarName READ avatarName NOTIFY changed)
  Q_PROPERTY(QString popoverText READ popoverText NOTIFY changed)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString emailCodeAddress READ emailCodeAddress NOTIFY changed)

 public:
  static AccountViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<AccountViewModel>(engine); }
  explicit AccountViewModel(backend::AccountService& account, QObject* parent = nullptr);

  bool signedIn() const;
  QString email() const;
  QString avatarName() const;
  QString popoverText() const;
  bool isBusy() const;
  QString errorText() const;         // "" while absent
  QString emailCodeAddress() const;  // "" while no code is pending
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void signInWithAppleWeb();
  Q_INVOKABLE void signInWithGoogle();

 Q_SIGNALS:
  void changed();

 private:
  backend::AccountService& account_;
  std::vector<platform::Subscription> subscriptions_;
};

// The permissions the host needs, and asking for them.
class PermissionsViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Permissions)
  QML_SINGLETON
  Q_PROPERTY(bool captureAllowed READ captureAllowed NOTIFY changed)
  Q_PROPERTY(bool inputAllowed READ inputAllowed NOTIFY changed)

 public:
  static PermissionsViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<PermissionsViewModel>(engine); }
  explicit PermissionsViewModel(session::HostPermissions& permissions, QObject* parent = nullptr);

  bool captureAllowed() const;
  bool inputAllowed() const;
  Q_INVOKABLE void refresh(bool probe);
  Q_INVOKABLE void requestScreenCapture();
  Q_INVOKABLE void requestAccessibility();
  Q_INVOKABLE void relaunch();

 Q_SIGNALS:
  void changed();

 private:
  session::HostPermissions& permissions_;
  std::vector<platform::Subscription> subscriptions_;
};

// The updater: the version line, the check and the automatic-check switch, the download page.
class UpdaterViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Updater)
  QML_SINGLETON
  Q_PROPERTY(bool hasController READ hasController CONSTANT)
  Q_PROPERTY(bool canCheck READ canCheck NOTIFY changed)
  Q_PROPERTY(bool checksAutomatically READ checksAutomatically WRITE setChecksAutomatically NOTIFY changed)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QString lastCheckText READ lastCheckText NOTIFY changed)
  Q_PROPERTY(QString downloadLinkTitle READ downloadLinkTitle CONSTANT)

 public:
  static UpdaterViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<UpdaterViewModel>(engine); }
  // `clock` gives the wall-clock now the last-check text is measured against; `open_url` opens
  // an address in the user's browser.
  UpdaterViewModel(AppUpdater& updater, std::function<Date()> clock, std::function<void(const QUrl&)> open_url,
                   QObject* parent = nullptr);

  bool hasController() const;
  bool canCheck() const;
  bool checksAutomatically() const;
  void setChecksAutomatically(bool value);
  QString versionText() const;
  QString lastCheckText() const;
  QString downloadLinkTitle() const;

  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void openDownloadPage();
  // Re-reads what has no notification of its own (the last check's date), before a redraw.
  Q_INVOKABLE void reload();

 Q_SIGNALS:
  void changed();

 private:
  AppUpdater& updater_;
  std::function<Date()> clock_;
  std::function<void(const QUrl&)> open_url_;
  std::vector<platform::Subscription> subscriptions_;
};

// The root view's choices: which screen, the column's width, the update screen's text.
class RootViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Root)
  QML_SINGLETON
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  Q_PROPERTY(QString updateMessage READ updateMessage NOTIFY changed)
  Q_PROPERTY(QString traySymbol READ traySymbol NOTIFY changed)

 public:
  static RootViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<RootViewModel>(engine); }
  RootViewModel(session::HostSession& session, QObject* parent = nullptr);

  QString screen() const;
  QString updateMessage() const;
  QString traySymbol() const;
  // The column's maximum width for the window's content area (presenters.h).
  Q_INVOKABLE double columnWidth(bool signed_in, double width, double height) const;
  // The window's menu asks for the menu-bar panel.
  Q_INVOKABLE void openMenuBarPanel() { Q_EMIT menuBarPanelRequested(); }
  // Notes the presses `window` takes, for changeFocusReason(); once, with the window built.
  void watchPresses(QObject& window);
  // The reason the focus goes to the first control of a screen or page that replaced another
  // with: Tab's (its ring drawn) when the last press the window took was a key's, else the
  // mouse's. A window whose presses nobody watches gives the mouse's.
  Q_INVOKABLE int changeFocusReason() const;

 Q_SIGNALS:
  void changed();
  void menuBarPanelRequested();

 private:
  session::HostSession& session_;
  std::vector<platform::Subscription> subscriptions_;
  QPointer<LastPressWatch> presses_;
};

}  // namespace kv::ui
