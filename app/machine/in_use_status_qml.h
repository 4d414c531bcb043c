#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

#include "app/machine/in_use_status.h"
#include "platform/date.h"
#include "platform/published.h"

namespace kv::machine {

// The in-use status as the overlay's QML views read it: its texts ready to show, one change
// signal for everything, and the views' one action. Main thread only.
class InUseStatusQml : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString viewer READ viewer NOTIFY changed)
  Q_PROPERTY(QString statsLine READ statsLine NOTIFY changed)
  Q_PROPERTY(QString settings READ settings NOTIFY changed)
  Q_PROPERTY(bool held READ held NOTIFY changed)
  Q_PROPERTY(bool escapeDown READ escapeDown NOTIFY changed)
  Q_PROPERTY(bool inputBlocked READ inputBlocked NOTIFY changed)

 public:
  // `clock` gives the wall-clock now, against which the hold's countdown and the Escape
  // progress are measured.
  InUseStatusQml(InUseStatus& status, std::function<Date()> clock, QObject* parent = nullptr);

  QString viewer() const;
  QString statsLine() const;
  QString settings() const;
  bool held() const { return status_.held_until->has_value(); }
  bool escapeDown() const { return status_.escape_down_at->has_value(); }
  bool inputBlocked() const { return status_.input_blocked; }

  // The time left in the away hold, "0:00" when none runs.
  Q_INVOKABLE QString remainingText() const;
  // How far the Escape hold has come, 0 to 1.
  Q_INVOKABLE double escapeProgress() const;
  // The "End Dynamic Mode" button. Runs `on_end_dynamic` from the event loop, not from inside
  // the view's click handler, so the owner may take the windows away in it.
  Q_INVOKABLE void endDynamic();

  // Every text the views show, by name.
  static QVariantMap texts();

  std::function<void()> on_end_dynamic;

 signals:
  void changed();

 private:
  InUseStatus& status_;
  std::function<Date()> clock_;
  platform::Subscription subscription_;
};

}  // namespace kv::machine
