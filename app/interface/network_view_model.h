#pragma once

// The network panel's view model: this machine's check (network_panel.h), each side's summary,
// the diagnosis line, the check-time line, the "Share Usage Stats" switch on the user default,
// and the help sheet's texts. Every report of this machine is shared with the account's other
// devices. The viewer's report is the one the peer received while a viewer streams. Main
// thread only.

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "app/interface/interface_window.h"
#include "app/interface/network_panel.h"
#include "platform/date.h"
#include "platform/defaults.h"
#include "platform/published.h"
#include "transport/signalling/network_report.h"

namespace kv::session {
class HostSession;
}

namespace kv::ui {

class NetworkViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Network)
  QML_SINGLETON
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY changed)
  Q_PROPERTY(QString checkButtonTitle READ checkButtonTitle NOTIFY changed)
  Q_PROPERTY(QString checkedText READ checkedText NOTIFY changed)
  Q_PROPERTY(bool hasReport READ hasReport NOTIFY changed)
  Q_PROPERTY(QVariantMap mine READ mine NOTIFY changed)
  Q_PROPERTY(bool hasViewer READ hasViewer NOTIFY changed)
  Q_PROPERTY(QVariantMap viewer READ viewer NOTIFY changed)
  Q_PROPERTY(QString diagnosis READ diagnosis NOTIFY changed)
  Q_PROPERTY(bool sharesUsageStats READ sharesUsageStats WRITE setSharesUsageStats NOTIFY changed)
  Q_PROPERTY(QString helpIntro READ helpIntro CONSTANT)
  Q_PROPERTY(QString helpRelayNote READ helpRelayNote CONSTANT)
  Q_PROPERTY(QVariantList helpFails READ helpFails CONSTANT)
  Q_PROPERTY(QVariantList helpWorks READ helpWorks CONSTANT)
  Q_PROPERTY(int helpWidth READ helpWidth CONSTANT)
  Q_PROPERTY(int helpHeight READ helpHeight CONSTANT)

 public:
  static NetworkViewModel* create(QQmlEngine* engine, QJSEngine*) { return windowModel<NetworkViewModel>(engine); }
  NetworkViewModel(session::HostSession& session, platform::Defaults& defaults, NetworkPanel::Checker checker,
                   std::function<Date()> clock, QObject* parent = nullptr);
  ~NetworkViewModel() override;

  bool isChecking() const { return panel_.is_checking(); }
  QString checkButtonTitle() const;
  QString checkedText() const;
  bool hasReport() const { return panel_.report().has_value(); }
  // Keys: title, detail, dot (colour), connectedText ("" for this machine), facts (a list of
  // maps: label, value, color, dividerBefore).
  QVariantMap mine() const;
  bool hasViewer() const { return viewer_network_.has_value(); }
  QVariantMap viewer() const;
  QString diagnosis() const;  // "" for none
  bool sharesUsageStats() const;
  void setSharesUsageStats(bool value);
  QString helpIntro() const;
  QString helpRelayNote() const;
  QVariantList helpFails() const;
  QVariantList helpWorks() const;
  int helpWidth() const;
  int helpHeight() const;

  // The panel came on screen / left it; "Check Again"; the 30-second timeline's tick.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  Q_INVOKABLE void checkAgain();
  Q_INVOKABLE void tick();

  // The viewer's report the panel shows beside this machine's: the main window passes the
  // streaming viewer's (set again whenever the session's streaming or the peer's report changes).
  void setViewerNetwork(std::optional<signalling::NetworkReport> report);

 Q_SIGNALS:
  void changed();

 private:
  void readViewerNetwork();

  session::HostSession& session_;
  platform::Defaults& defaults_;
  std::function<Date()> clock_;
  NetworkPanel panel_;
  std::optional<signalling::NetworkReport> viewer_network_;
  int defaults_observer_ = 0;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace kv::ui
